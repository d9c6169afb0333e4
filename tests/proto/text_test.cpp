/*
 * Table-driven checks of the text helpers: UTF-8 decoding and repair, trimming, first-line
 * cutting, ASCII lowering and quoted debug forms. The UTF-8 cases run each input through four
 * functions, which must agree on where a fault begins and how many characters it counts for. Much
 * of the input is deliberately malformed, because the helpers must give a defined result for any
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proto/text.hpp"

using namespace qel::proto::text;

TEST(Utf8, DecodesAndGroupsFaults) {
  struct Case {
    std::string in;
    std::size_t chars;
    std::size_t first_bad;
    std::string lossy;
  };
  // Doubles as the expected result of first_invalid_utf8 for sound text, so is_valid_utf8 can be
  // checked against the same column.
  const std::size_t ok = std::string_view::npos;
  const Case cases[] = {
      {"", 0, ok, ""},
      {"a\u00e9\u6771\U0001F600", 4, ok, "a\u00e9\u6771\U0001F600"},
      {"\xff", 1, 0, "\ufffd"},
      {"a\xe6\x9d", 2, 1, "a\ufffd"},             // truncated: one fault
      {"\xe6\x9d" "b", 2, 0, "\ufffd" "b"},
      {"\xc0\xaf", 2, 0, "\ufffd\ufffd"},         // overlong: each byte on its own
      {"\xed\xa0\x80", 3, 0, "\ufffd\ufffd\ufffd"},  // surrogate
      {"\xf4\x90\x80\x80", 4, 0, "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xf0\x9f\x98", 1, 0, "\ufffd"},
      {"\x80x", 2, 0, "\ufffdx"},
  };
  for (const Case& c : cases) {
    // A fault counts as one character, matching the single U+FFFD it becomes in the lossy text:
    // "a" plus a cut-off sequence gives 2.
    EXPECT_EQ(char_count(c.in), c.chars) << c.in;
    EXPECT_EQ(first_invalid_utf8(c.in), c.first_bad) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.first_bad == ok);
    EXPECT_EQ(to_valid_utf8(c.in), c.lossy);
  }
  auto d = decode_utf8("\U0001F600", 0);
  EXPECT_EQ(d.ch, U'\U0001F600');
  // The length is in bytes: this one character is encoded as F0 9F 98 80.
  EXPECT_EQ(d.len, 4u);
  EXPECT_TRUE(d.valid);
}

TEST(Utf8, AppendRejectsNonScalars) {
  std::string s;
  append_utf8(s, U'\u00e9');
  // The first surrogate, and below it the first value past U+10FFFF; each adds a replacement
  // character, so the string remains valid UTF-8.
  append_utf8(s, 0xD800);
  append_utf8(s, 0x110000);
  EXPECT_EQ(s, "\u00e9\ufffd\ufffd");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000 "), "x y");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not White_Space
  EXPECT_EQ(trim("\u180ex"), "\u180ex");
  EXPECT_EQ(trim(" \xa0x\xa0 "), "\xa0x\xa0");         // a lone byte is never white space
  EXPECT_EQ(trim("   "), "");
  // These are the first two bytes of U+3000 (E3 80 80), so a trim working backwards must not take
  // a partial sequence for white space.
  EXPECT_EQ(trim_end("\xe3\x80"), "\xe3\x80");
}

TEST(FirstLine, StopsAtTheFirstLineFeedAndDropsOnlyTheCarriageReturnBeforeIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one\ntwo", "one"}, {"one\r\ntwo", "one"}, {"one\r", "one\r"},
      {"\nrest", ""},      {"no break", "no break"}, {"a\rb\nc", "a\rb"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(first_line(text), want) << text;
}

TEST(AsciiLower, OnlyAToZChange) {
  EXPECT_EQ(ascii_lower("HTTPS://Node-A/F/x"), "https://node-a/f/x");
  EXPECT_EQ(ascii_lower("@[`{\xc3\x84"), "@[`{\xc3\x84");  // the neighbours of A-Z and non-ASCII bytes stay
}

TEST(Debug, CharAndStringForms) {
  struct Case {
    char32_t ch;
    std::string chr;
  };
  // The character form escapes the single quote and leaves the double quote alone; the string form
  // below does the reverse.
  const Case cases[] = {
      {U'a', "'a'"},          {U' ', "' '"},           {U'\'', "'\\''"},       {U'"', "'\"'"},
      {U'\\', "'\\\\'"},      {U'\t', "'\\t'"},        {U'\r', "'\\r'"},       {U'\n', "'\\n'"},
      {0, "'\\0'"},           {0x1b, "'\\u{1b}'"},     {0x7f, "'\\u{7f}'"},    {0x85, "'\\u{85}'"},
      {0xa0, "'\\u{a0}'"},    {0x301, "'\\u{301}'"},   {0x200b, "'\\u{200b}'"}, {0x2028, "'\\u{2028}'"},
      {0xfeff, "'\\u{feff}'"}, {0xe000, "'\\u{e000}'"}, {0x10ffff, "'\\u{10ffff}'"},
      {U'\u00e9', "'\u00e9'"}, {U'\u6771', "'\u6771'"}, {U'\ufffd', "'\ufffd'"}, {U'\U0001F600', "'\U0001F600'"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_char(c.ch), c.chr) << static_cast<unsigned>(c.ch);

  EXPECT_EQ(debug_str("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(debug_str("it's\ta\\b\r\n\x01"), "\"it's\\ta\\\\b\\r\\n\\u{1}\"");
  EXPECT_EQ(debug_str("\u6771\xff"), "\"\u6771\\xff\"");
  EXPECT_EQ(debug_str(""), "\"\"");
}
