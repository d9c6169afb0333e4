#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::platform::utf8 {
namespace {

// Each case: the bytes, then how the decoder walks them: one (len, valid, ch) per step.
struct Step {
  std::size_t len;
  bool valid;
  char32_t ch;
};
struct Case {
  std::string bytes;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"a", {{1, true, U'a'}}},
    {std::string("\0", 1), {{1, true, 0}}},
    {"\xC3\xA9", {{2, true, U'\u00E9'}}},
    {"\xE2\x82\xAC", {{3, true, U'\u20AC'}}},
    {"\xF0\x9F\x98\x80", {{4, true, U'\U0001F600'}}},
    {"\xF4\x8F\xBF\xBF", {{4, true, U'\U0010FFFF'}}},
    {"\xEF\xBF\xBD", {{3, true, replacement_char}}},
    // Lead bytes that never start a sequence.
    {"\x80", {{1, false, replacement_char}}},
    {"\xC0\xAF", {{1, false, replacement_char}, {1, false, replacement_char}}},
    {"\xC1\xBF", {{1, false, replacement_char}, {1, false, replacement_char}}},
    {"\xF5\x80\x80\x80", {{1, false, replacement_char}, {1, false, replacement_char}, {1, false, replacement_char},
                          {1, false, replacement_char}}},
    {"\xFF", {{1, false, replacement_char}}},
    // Overlong, surrogate and above U+10FFFF: the second byte is out of range.
    {"\xE0\x9F\xBF", {{1, false, replacement_char}, {1, false, replacement_char}, {1, false, replacement_char}}},
    {"\xED\xA0\x80", {{1, false, replacement_char}, {1, false, replacement_char}, {1, false, replacement_char}}},
    {"\xF0\x8F\xBF\xBF", {{1, false, replacement_char}, {1, false, replacement_char}, {1, false, replacement_char},
                          {1, false, replacement_char}}},
    {"\xF4\x90\x80\x80", {{1, false, replacement_char}, {1, false, replacement_char}, {1, false, replacement_char},
                          {1, false, replacement_char}}},
    // A cut sequence is one fault as long as its valid start.
    {"\xE2\x82", {{2, false, replacement_char}}},
    {"\xF0\x9F\x98", {{3, false, replacement_char}}},
    {"\xF0\x9F\x98" "a", {{3, false, replacement_char}, {1, true, U'a'}}},
    {"\xE2" "a", {{1, false, replacement_char}, {1, true, U'a'}}},
    {"a\xC3\xA9\x80" "b", {{1, true, U'a'}, {2, true, U'\u00E9'}, {1, false, replacement_char}, {1, true, U'b'}}},
};

TEST(Utf8, DecodeWalksEachCase) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::size_t pos = 0;
    for (const Step& want : c.steps) {
      ASSERT_LT(pos, c.bytes.size());
      const Utf8Char got = decode_utf8(c.bytes, pos);
      EXPECT_EQ(got.len, want.len) << "at " << pos;
      EXPECT_EQ(got.valid, want.valid) << "at " << pos;
      EXPECT_EQ(static_cast<std::uint32_t>(got.ch), static_cast<std::uint32_t>(want.ch)) << "at " << pos;
      pos += got.len;
    }
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(Utf8, ValidityAndFirstFaultAgreeWithTheWalk) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::size_t first = std::string_view::npos, pos = 0;
    for (const Step& s : c.steps) {
      if (!s.valid && first == std::string_view::npos) first = pos;
      pos += s.len;
    }
    EXPECT_EQ(first_invalid_utf8(c.bytes), first);
    EXPECT_EQ(is_valid_utf8(c.bytes), first == std::string_view::npos);
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

// Long ASCII runs are skipped in bulk: a fault at any offset inside or after one is
// still found where it stands.
TEST(Utf8, FaultsInsideLongAsciiRunsAreFound) {
  for (std::size_t at = 0; at < 40; ++at) {
    for (std::string_view bad : {std::string_view("\xff"), std::string_view("\xe2\x82"), std::string_view("\xed\xa0\x80")}) {
      std::string s(at, 'a');
      s += bad;
      s += std::string(37, 'b');
      EXPECT_EQ(first_invalid_utf8(s), at) << at;
    }
    std::string ok(at, 'a');
    ok += "\xc3\xa9\xf0\x9f\x98\x80";
    ok += std::string(at, 'z');
    EXPECT_TRUE(is_valid_utf8(ok)) << at;
  }
}

TEST(Utf8, AppendEncodesScalarsAndReplacesTheRest) {
  struct Enc {
    char32_t ch;
    std::string bytes;
  };
  const Enc cases[] = {
      {U'a', "a"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.ch));
    std::string out = "x";
    append_utf8(out, c.ch);
    EXPECT_EQ(out, "x" + c.bytes);
    if (c.ch <= 0x10FFFF && (c.ch < 0xD800 || c.ch > 0xDFFF)) {
      const Utf8Char back = decode_utf8(c.bytes, 0);
      EXPECT_TRUE(back.valid);
      EXPECT_EQ(static_cast<std::uint32_t>(back.ch), static_cast<std::uint32_t>(c.ch));
    }
  }
}

}  // namespace
}  // namespace qel::platform::utf8
