/*
 * Passes on the help texts of the two stores, asking afresh on each call and caching nothing.
 */
#include "cli/core/help_blocks.hpp"

#include "store/context/monic.hpp"
#include "store/access/surfaces.hpp"

namespace qel::cli {

std::optional<std::string> control_surfaces_block() { return store::access::control_surfaces_help(); }

std::optional<std::string> trigger_kinds_block() { return store::monic::trigger_kinds_help(); }

}  // namespace qel::cli
