// The help texts and subject options the `qel endpoint access` rule verbs share.
#pragma once

#include <string>
#include <vector>

#include "cli/args/argparse.hpp"

namespace qel::cli::endpoint_access_help {

inline constexpr const char* subject_endpoint = "Subject: one sender endpoint id";
inline constexpr const char* subject_node =
    "Subject: an origin node — its pubkey hex, `self` for this node, or a node name";
inline constexpr const char* any_of = "Subject: any member of this subnet";
inline constexpr const char* surfaces = "Surfaces this rule covers: a comma list, or ALL";

// The rule's verb arguments: `head`, then the three ways to name its subject, then `tail`.
// `endpoint_conflicts` are the ids that `--endpoint` also excludes.
template <class R>
std::vector<argparse::Bound<R>> with_subject(std::vector<argparse::Bound<R>> head,
                                             std::vector<argparse::Bound<R>> tail,
                                             std::vector<std::string> endpoint_conflicts = {}) {
  using argparse::Arg;
  head.push_back(Arg::opt("subject_endpoint", &R::subject_endpoint)
                     .long_name("endpoint")
                     .value_name("ID")
                     .conflicts(std::move(endpoint_conflicts))
                     .help(subject_endpoint));
  head.push_back(Arg::opt("subject_node", &R::subject_node)
                     .long_name("node")
                     .value_name("NODE")
                     .conflicts({"subject_endpoint"})
                     .help(subject_node));
  head.push_back(Arg::opt("any_of", &R::any_of)
                     .value_name("SUBNET")
                     .conflicts({"subject_endpoint", "subject_node"})
                     .help(any_of));
  for (auto& a : tail) head.push_back(std::move(a));
  return head;
}

}  // namespace qel::cli::endpoint_access_help
