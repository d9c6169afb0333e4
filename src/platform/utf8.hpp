// The one UTF-8 decoder: every check, repair and walk over UTF-8 text uses it.
//
// Overlong forms, surrogates and values above U+10FFFF are faults. A fault takes
// the longest start of a valid sequence, or else one byte, the way lossy decoders
// group them, so one U+FFFD stands for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::platform::utf8 {

inline constexpr char32_t replacement_char = U'\uFFFD';

// One decoded character: its scalar value (U+FFFD for a fault), how many bytes it
// took (at least 1 while bytes remain) and whether those bytes were valid UTF-8.
struct Utf8Char {
  char32_t ch = 0;
  std::size_t len = 0;
  bool valid = false;
};

// Decodes the character that starts at byte `pos` of `s` (pos < s.size()).
Utf8Char decode_utf8(std::string_view s, std::size_t pos);

// Byte offset of the first fault, or std::string_view::npos when `s` is valid.
std::size_t first_invalid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 form of `ch`; a surrogate or a value above U+10FFFF is written
// as U+FFFD.
void append_utf8(std::string& out, char32_t ch);

}  // namespace qel::platform::utf8
