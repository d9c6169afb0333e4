#include "cli/core/node_labels.hpp"

namespace qel::cli {

std::string short_node_label(std::string_view node_id) { return std::string(node_id.substr(0, 8)) + "\u2026"; }

}  // namespace qel::cli
