// EVENT-PART chunking: an EVENT text longer than a path's limit is cut into parts
// that each fit, for the agent on the other end to join again:
//
//   <EVENT-PART seq="1/3" id="9c0e4f2a" type="msg" from="a">piece</EVENT-PART>
//   <EVENT-PART seq="2/3" id="9c0e4f2a">piece</EVENT-PART> ...
//
// Joining the pieces of parts 1..n in order gives back the escaped body byte for
// byte; only part 1 carries the attributes. Nothing in the system joins them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::proto::chunk {

// Largest EVENT the live session link sends whole, in bytes.
inline constexpr std::size_t live_link_limit = 400;

// Bytes kept in every part besides the piece; part 1 also keeps one more plus the
// attribute text.
inline constexpr std::size_t part_overhead = 55;
inline constexpr std::size_t first_part_overhead = 56;
// No cut is made unless both piece budgets reach this.
inline constexpr std::size_t min_piece = 32;

// The given text alone, unchanged, when it fits the limit or is not a cuttable EVENT;
// otherwise parts 1..n. The parts' id comes from the wall clock.
std::vector<std::string> split_event(std::string_view text, std::size_t limit);

// The same cut with the clock reading given.
std::vector<std::string> split_event(std::string_view text, std::size_t limit,
                                     std::chrono::system_clock::time_point now);

// The 8-hex-digit id of a cut made at `now`: the low 32 bits of the nanoseconds since
// the epoch times 0x7F4A7C15, "00000000" before the epoch.
std::string part_id(std::chrono::system_clock::time_point now);

}  // namespace qel::proto::chunk
