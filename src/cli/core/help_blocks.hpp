// Help blocks that other areas own and that the command line shows after the options
// of some commands: the control surfaces (trust store) and the monic trigger kinds
// (monic store). None is shown while the owning area does not provide its block.
#pragma once

#include <optional>
#include <string>

namespace qel::cli {

std::optional<std::string> control_surfaces_block();
std::optional<std::string> trigger_kinds_block();

}  // namespace qel::cli
