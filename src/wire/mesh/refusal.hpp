// What a node answers on a stream its access rules refuse, and how the asking side
// reads it. The answer is the stream kind's own reply with the outcome "refused" and a
// detail that reads well as it stands, so a requester that predates refusals still
// reports it as the failure it is. A node that predates them closes the stream without
// a reply; the requester keeps its old texts for that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/mesh/cross_node.hpp"

namespace qel::wire::refusal {

inline constexpr std::string_view outcome = "refused";

// "refused by the receiving node's access rules (DIGEST)"
std::string detail(std::string_view surface);

// The line a refusing node writes on a stream of `kind` before finishing it; none for a
// kind that has no reply of its own to carry it.
std::optional<std::string> reply_line(StreamKind kind, std::string_view surface);

// The asking side's words, naming the node as it knows it: "refused by nodeB's access
// rules", with " (SURFACE)" when the surface is known.
std::string by_rules_of(std::string_view node, std::string_view surface = {});

// The surface a refusal detail names, or empty.
std::string surface_of(std::string_view detail);

}  // namespace qel::wire::refusal
