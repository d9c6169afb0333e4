// How a node is named in the lines of subnet prune and revoke.
#pragma once

#include <string>
#include <string_view>

namespace qel::cli {

// The first 8 characters of the node id and "…".
std::string short_node_label(std::string_view node_id);

}  // namespace qel::cli
