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

// What a verdict adds to a failure of a peer that did not answer within the network's
// bound: that `not_done` (e.g. "nothing was sent and nothing is queued") and what to do,
// `again` (e.g. "send again"). Empty for any other failure.
// "YYYY-MM-DD HH:MM +HH:MM" in local time, or the decimal ms when out of range.
std::string time_text(std::uint64_t at_ms);

// A lifetime in the units `--ttl` takes: the largest of d, h, m and s that it is a whole
// number of ("30d", "90m"), else milliseconds.
std::string lifetime_text(std::uint64_t ms);

std::string unanswered_peer_step(std::string_view failure, std::string_view not_done, std::string_view again);

}  // namespace qel::cli
