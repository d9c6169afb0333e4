#include "crypto/random.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qel::crypto::random {
namespace {

TEST(Random, FillsDistinctBuffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  fill(a);
  fill(b);
  EXPECT_NE(a, b);
  wipe(a);
  EXPECT_EQ(a, (std::array<std::uint8_t, 32>{}));
}

TEST(Random, SecretEqualIsPlainEqualityOfTexts) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : std::initializer_list<Case>{{"", "", true},
                                                   {"tok", "tok", true},
                                                   {"tok", "toK", false},
                                                   {"tok", "to", false},
                                                   {"", "x", false},
                                                   {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}}) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(secret_equal(c.a, c.b), c.equal);
  }
}

TEST(FreshToken, SixtyFourLowerHexDigitsAndFresh) {
  auto a = fresh_hex_token();
  auto b = fresh_hex_token();
  EXPECT_NE(a, b);
  for (auto& t : {a, b}) {
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace qel::crypto::random
