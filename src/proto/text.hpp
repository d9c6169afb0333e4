// Small text helpers shared by the protocol types and their users: UTF-8 decoding
// and validation, Unicode White_Space trimming, and the debug form of characters
// and strings used in error messages and log lines.
//
// Texts are byte strings (std::string_view) that are meant to hold UTF-8. Input from
// outside (argv, environment, file names, peers) may not; every helper here accepts
// any bytes and treats an invalid sequence as one replacement character U+FFFD,
// grouped the way lossy decoders usually do (the longest start of a valid sequence
// counts as one fault, any other bad byte on its own).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"

namespace qel::proto::text {

// The decoder lives in platform; these are its names here too.
using platform::utf8::append_utf8;
using platform::utf8::decode_utf8;
using platform::utf8::first_invalid_utf8;
using platform::utf8::is_valid_utf8;
using platform::utf8::replacement_char;
using platform::utf8::Utf8Char;

// `s` with every fault replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Number of characters (a fault counts as one).
std::size_t char_count(std::string_view s);

// Unicode White_Space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t ch);

// `s` without White_Space characters at the start, the end, or both. A faulty byte is
// never white space, so trimming stops at it.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
// The words between runs of Unicode white space; no empty word.
std::vector<std::string_view> split_white_space(std::string_view s);

// The text up to its first line feed, without a carriage return just before it; the
// whole text when it has no line feed.
std::string_view first_line(std::string_view s);

// Words split at White_Space, joined by single spaces (no space at either end).
std::string fold_white_space(std::string_view s);

// The first `n` characters, followed by U+2026 when anything was cut.
std::string cut_chars(std::string_view s, std::size_t n);

// The items one after another, ", " between them.
std::string comma_joined(const std::vector<std::string>& items);

// Every character lower-cased by the Unicode simple case mapping (of the C.UTF-8
// locale; ASCII only when that locale is missing). Faulty bytes stay as they are.
std::string to_lower(std::string_view s);
// Only a-z become A-Z; every other byte stays.
std::string ascii_upper(std::string_view s);
// Only A-Z become a-z; every other byte stays.
std::string ascii_lower(std::string_view s);

// Whether a character is shown as it is in the debug form. Not printable: controls,
// format characters, line and paragraph separators, every space other than U+0020,
// private use, noncharacters, surrogates, the unassigned planes 4-13 and the common
// combining-mark blocks (a lone combining mark is invisible on its own).
bool is_printable(char32_t ch);

// Debug form of one character, with its single quotes: 'a', '\'', '\\', '\t', '\r',
// '\n', '\0', '"' (a double quote is not escaped here), '\u{7f}' for a character
// that is not printable (lower-case hexadecimal, no leading zeros).
std::string debug_char(char32_t ch);

// Debug form of a text, with its double quotes: the same escapes as debug_char,
// except that a double quote is escaped (\") and a single quote is not. A faulty
// byte is written \x and two lower-case hexadecimal digits.
std::string debug_str(std::string_view s);

// Appends the escaped form of one character without quotes; `in_str` selects the
// quote that is escaped (double in a text, single for a lone character).
void append_debug_escaped(std::string& out, char32_t ch, bool in_str);

// Appends a byte that is not UTF-8 as \x and two lower-case hexadecimal digits.
void append_byte_escaped(std::string& out, unsigned char byte);

}  // namespace qel::proto::text
