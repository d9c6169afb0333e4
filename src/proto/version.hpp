// The program's version text: the command line prints it, the daemon reports it,
// the brain announces it and the attach client names it.
#pragma once

#include <string_view>

namespace qel::proto {

inline constexpr std::string_view program_version = "0.69.0";

}  // namespace qel::proto
