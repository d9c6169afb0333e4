#include "cli/help_blocks.hpp"

namespace qel::cli {

// Bound to the trust store's and the monic store's help blocks once those land.
std::optional<std::string> control_surfaces_block() { return std::nullopt; }
std::optional<std::string> trigger_kinds_block() { return std::nullopt; }

}  // namespace qel::cli
