/*
 * Checks base64 coding and UTF-8 cleaning against exact results. Good input must round-trip
 * through base64_encode and base64_decode, while bad input must yield one precise error text, so
 * the wording, the symbol's decimal byte value and its zero-based offset are all fixed here. Short
 * texts cover each rule, and long ones repeat the rules far from the start.
 */
#include "wire/codec/codec_util.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
namespace {

TEST(Base64, EncodesPaddedAndDecodesOnlyCanonicalText) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the string at
  // once.
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto d = base64_decode(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(*d, c.bytes);
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // In "Zh==" the h has value 33, binary 100001; one byte uses only its top two bits, so the
  // remaining 0001 must be refused.
  const Bad bad[] = {
      {"Zg", "Invalid input length."},      // padding left out
      {"Zg=", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Z===", "Invalid padding."},
      {"Zg==Zg==", "Invalid padding."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
  };
  for (const auto& b : bad) {
    auto d = base64_decode(b.text);
    ASSERT_FALSE(d.has_value()) << b.text;
    EXPECT_EQ(d.error(), b.error) << b.text;
  }
  EXPECT_EQ(B64::of("hi").text, "aGk=");
  EXPECT_EQ(B64{"aGk="}.decode().value(), "hi");
}

// Payloads are long: whole quanta are decoded in bulk, and a fault anywhere in a long
// text must still be named as the short texts name it.
TEST(Base64, LongTextsRoundTripAndNameTheirFirstFault) {
  std::string bytes;
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes.push_back(static_cast<char>((i * 7) & 0xFF));
  // The step of 101 leaves remainder 2 modulo 3, so the longer lengths (64, 165, 266 up to 670)
  // still meet all three padding cases.
  for (std::size_t n = 0; n <= 770; n += (n < 64 ? 1 : 101)) {
    auto text = base64_encode(std::string_view(bytes).substr(0, n));
    // Integer division rounds up to whole groups: n = 64 gives 66 / 3 * 4 = 88.
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    auto d = base64_decode(text);
    ASSERT_TRUE(d.has_value()) << n << ": " << d.error();
    EXPECT_EQ(*d, bytes.substr(0, n)) << n;
  }
  const std::string good = base64_encode(bytes.substr(0, 300));  // 400 symbols, no padding
  auto with = [&](std::size_t at, char c) {
    std::string t = good;
    t[at] = c;
    return t;
  };
  struct Bad {
    std::string text;
    std::string error;
  };
  // Appended text starts at offset 400, so the R of "QR==" is reported at 401.
  const Bad bad[] = {
      {with(0, '-'), "Invalid symbol 45, offset 0."},
      {with(213, '*'), "Invalid symbol 42, offset 213."},
      {with(399, '\xff'), "Invalid symbol 255, offset 399."},
      {with(200, '='), "Invalid padding."},
      // A bad symbol is named before a wrong length, wherever it stands.
      {with(300, '.') + "A", "Invalid symbol 46, offset 300."},
      {good + "QQ", "Invalid input length."},
      {good + "QR==", "Invalid last symbol 82, offset 401."},
      {good + "QUJ=", "Invalid last symbol 74, offset 402."},
      {with(10, '!') + "QR==", "Invalid symbol 33, offset 10."},
  };
  for (const auto& b : bad) {
    auto d = base64_decode(b.text);
    ASSERT_FALSE(d.has_value()) << b.error;
    EXPECT_EQ(d.error(), b.error);
  }
}

TEST(CleanText, ReplacesInvalidUtf8PerSequence) {
  EXPECT_EQ(clean_text("plain"), "plain");
  // The literal is split because b is a hex digit and would join the \xff escape.
  EXPECT_EQ(clean_text("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(clean_text("\xc3"), "\xef\xbf\xbd");
  EXPECT_EQ(clean_text("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace qel::wire
