/*
 * Provides text helpers that work on UTF-8 characters: lower-casing, trimming, splitting, cutting
 * and escaping for diagnostics. Their loops walk the input with decode_utf8, which yields a
 * character or an invalid stretch, and move on by its length. Invalid bytes never count as white
 * space; depending on the function they are copied, replaced or written in hex. Trimming and
 * splitting return views into the caller's string, which must outlive them.
 */
#include "proto/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <iterator>

namespace qel::proto::text {

// Bytes outside a-z are left alone, so multi-byte UTF-8 sequences stay intact.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view s) {
  // Created once and kept for the life of the process. Passing it explicitly makes the result
  // independent of the locale the process has set.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    if (!c.valid) {
      out.append(s.substr(i, c.len));
      i += c.len;
      continue;
    }
    char32_t ch = c.ch;
    // Without that locale only A-Z are folded, and other characters stay as they are.
    if (utf8 != static_cast<locale_t>(nullptr)) {
      ch = static_cast<char32_t>(towlower_l(static_cast<wint_t>(ch), utf8));
    } else if (ch >= 'A' && ch <= 'Z') {
      ch = ch - 'A' + 'a';
    }
    // The lower-case character may take a different number of bytes, so the result's length can
    // differ from the input's.
    append_utf8(out, ch);
    i += c.len;
  }
  return out;
}


namespace {

// Both ends belong to the range.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Needs ranges that are sorted and do not overlap; `end` is one past the last candidate.
bool in_ranges(char32_t ch, const Range* begin, const Range* end) {
  // Tables are sorted and short; a binary search keeps the lookup cheap anyway.
  while (begin < end) {
    const Range* mid = begin + (end - begin) / 2;
    if (ch < mid->lo) {
      end = mid;
    } else if (ch > mid->hi) {
      begin = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

// Characters shown escaped in the debug form (see is_printable), sorted.
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},
    {0x0483, 0x0489},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x20D0, 0x20F0},
    {0x3000, 0x3000},   {0x302A, 0x302F},   {0x3099, 0x309A},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF},
    {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x10FFFF},
};

// Must stay sorted for the binary search. The no-break space 0x00A0 is in it, the zero width space
// 0x200B is not.
constexpr Range kWhiteSpace[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0},
    {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
    {0x205F, 0x205F}, {0x3000, 0x3000},
};

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.len));
    } else {
      // One replacement character stands for the whole invalid stretch that decode_utf8 reports,
      // however many bytes it has.
      append_utf8(out, replacement_char);
    }
    i += c.len;
  }
  return out;
}

// An invalid stretch counts as one character.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) ++n;
  return n;
}

bool is_white_space(char32_t ch) {
  return in_ranges(ch, std::begin(kWhiteSpace), std::end(kWhiteSpace));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    const Utf8Char c = decode_utf8(s, i);
    // A length of zero would keep the loop in place, so it moves at least one byte.
    const std::size_t len = c.len ? c.len : 1;
    if (c.valid && is_white_space(c.ch)) {
      // Neighbouring white space leaves start equal to i, so no empty words are produced.
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid || !is_white_space(c.ch)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    const Utf8Char c = decode_utf8(s, start);
    // The character found by stepping back must end exactly at `end`. For a space followed by a
    // stray byte 0x80, the step back lands on the space, whose length of 1 stops short of `end`,
    // so trimming stops and the stray byte is kept.
    if (!c.valid || start + c.len != end || !is_white_space(c.ch)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// A carriage return is removed only when a line feed follows it; text without a line feed is
// returned whole.
std::string_view first_line(std::string_view s) {
  auto lf = s.find('\n');
  if (lf == std::string_view::npos) return s;
  auto line = s.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Leading and trailing white space vanishes and each inner run becomes one space: " a \n b " gives
// "a b".
std::string fold_white_space(std::string_view s) {
  std::string out;
  for (auto w : split_white_space(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The ellipsis comes on top of the n characters: "abcd" cut at 3 gives "abc…", while "abc" fits
// and is returned unchanged.
std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    auto c = decode_utf8(s, i);
    i += c.len ? c.len : 1;
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "\u2026";
}

bool is_printable(char32_t ch) {
  return !in_ranges(ch, std::begin(kNotPrintable), std::end(kNotPrintable));
}

// `in_str` tells which quote surrounds the text: inside a string the double quote is escaped,
// inside a character literal the single one.
void append_debug_escaped(std::string& out, char32_t ch, bool in_str) {
  switch (ch) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    case U'\'':
      out += in_str ? "'" : "\\'";
      return;
    case U'"':
      out += in_str ? "\\\"" : "\"";
      return;
    default: break;
  }
  if (is_printable(ch)) {
    append_utf8(out, ch);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned nib = (static_cast<std::uint32_t>(ch) >> shift) & 0xF;
    if (nib != 0 || started || shift == 0) {
      out.push_back(kHex[nib]);
      started = true;
    }
  }
  out.push_back('}');
}

std::string debug_char(char32_t ch) {
  std::string out = "'";
  append_debug_escaped(out, ch, false);
  out.push_back('\'');
  return out;
}

void append_byte_escaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

std::string debug_str(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (c.valid) {
      append_debug_escaped(out, c.ch, true);
    } else {
      // Each byte of an invalid stretch gets its own escape, so the original bytes can be read
      // from the output.
      for (std::size_t k = 0; k < c.len; ++k) append_byte_escaped(out, static_cast<unsigned char>(s[i + k]));
    }
    i += c.len;
  }
  out.push_back('"');
  return out;
}

// The separator goes before every item but the first, so an empty list gives an empty string.
std::string comma_joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

}  // namespace qel::proto::text
