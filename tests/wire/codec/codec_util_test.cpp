#include "wire/codec/codec_util.hpp"

#include <gtest/gtest.h>

namespace qel::wire {
namespace {

TEST(Base64, EncodesPaddedAndDecodesOnlyCanonicalText) {
  struct Case {
    std::string bytes;
    const char* text;
  };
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

TEST(CleanText, ReplacesInvalidUtf8PerSequence) {
  EXPECT_EQ(clean_text("plain"), "plain");
  EXPECT_EQ(clean_text("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(clean_text("\xc3"), "\xef\xbf\xbd");
  EXPECT_EQ(clean_text("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace qel::wire
