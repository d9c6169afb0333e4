#include "cli/core/help_blocks.hpp"

#include "store/trust/surfaces.hpp"

namespace qel::cli {

std::optional<std::string> control_surfaces_block() { return store::access::control_surfaces_help(); }

// Bound to the monic store's block once it lands.
std::optional<std::string> trigger_kinds_block() { return std::nullopt; }

}  // namespace qel::cli
