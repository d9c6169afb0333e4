// Full Unicode upper-case mapping, without regard to locale: a character whose upper
// case is several characters maps to all of them (U+00DF becomes "SS").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::wire::unicode_upper {

struct UpperRow {
  char32_t cp;
  char32_t up[3];  // unused places are 0
};

// Sorted by cp; only characters whose upper case differs from them.
extern const UpperRow kUpperRows[];
extern const std::size_t kUpperRowCount;

// Appends the upper case of `ch` to `out` (UTF-8).
void append_upper(std::string& out, char32_t ch);

// Upper case of a whole text; bytes that are not valid UTF-8 become U+FFFD first.
std::string to_upper(std::string_view text);

}  // namespace qel::wire::unicode_upper
