// The help texts the `qel endpoint access` rule verbs share.
#pragma once

namespace qel::cli::endpoint_access_help {

inline constexpr const char* subject_endpoint = "Subject: one sender endpoint id";
inline constexpr const char* subject_node =
    "Subject: an origin node — its pubkey hex, `self` for this node, or a node name";
inline constexpr const char* any_of = "Subject: any member of this subnet";
inline constexpr const char* surfaces = "Surfaces this rule covers: a comma list, or ALL";

}  // namespace qel::cli::endpoint_access_help
