// Duration values typed on the command line (`qel ring --timeout`): a count and its
// unit, minutes when no unit is given.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/result.hpp"


namespace qel::cli {

struct DurationValue {
  enum class Unit : std::uint8_t { Minutes, Seconds };
  std::uint64_t amount = 0;
  Unit unit = Unit::Minutes;
  bool operator==(const DurationValue&) const = default;
};

// Trims Unicode white space; a final lower-case `s` or `m` is the unit; the rest must
// be ASCII digits that fit 64 bits. The error is the message shown after the
// argument, quoting the text as received. The text must be valid UTF-8 (the parser
// checks that before).
qel::Result<DurationValue, std::string> parse_duration_value(std::string_view text);

// The ring timeout is the same value under another name.
inline qel::Result<DurationValue, std::string> parse_ring_timeout(std::string_view text) {
  return parse_duration_value(text);
}

}  // namespace qel::cli
