// Small splits of text that several commands share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// Lines split at LF (a CR before it dropped too), blank ones left out, the rest as
// they stand.
std::vector<std::string> nonblank_lines(std::string_view text);

// "1.2.x" -> 1, 2, 0: each piece trimmed, an optional "+", decimal; anything else,
// empty or past 64 bits is 0.
std::vector<std::uint64_t> dotted_numbers(std::string_view text);

}  // namespace qel::cli
