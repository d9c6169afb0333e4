#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/regex.hpp"

namespace qel::test {
namespace {

// What the call sites rely on from std::regex: anchors at the text's ends only, bytes.
TEST(Regex, AnchorsHoldAtTheEndsOfTheTextAndDotTakesOneByte) {
  EXPECT_TRUE(full_match("ab", "a."));
  EXPECT_FALSE(full_match("a\n", "a."));
  EXPECT_FALSE(full_match("abc", "ab"));
  EXPECT_TRUE(contains_match("x\nab", "ab$"));
  EXPECT_FALSE(contains_match("ab\nx", "ab$"));
  EXPECT_FALSE(contains_match("x\nab", "^ab"));
  EXPECT_TRUE(full_match("\u25a2", "..."));
  EXPECT_TRUE(full_match("\xff", "[^\n]"));
}

TEST(Regex, CapturesConsumesAndReplacesLiterally) {
  EXPECT_EQ(full_capture("pid=42", "pid=([0-9]+)"), "42");
  EXPECT_EQ(full_capture("pid=42 ", "pid=([0-9]+)"), std::nullopt);
  EXPECT_EQ(first_capture("a pid=7 pid=8", "pid=([0-9]+)"), "7");
  EXPECT_EQ(first_capture("a", "pid=([0-9]+)"), std::nullopt);

  std::string_view rest = "k=1\nk=2\nx";
  EXPECT_EQ(consume_match(rest, "k=([0-9])\n"), (std::vector<std::string>{"k=1\n", "1"}));
  EXPECT_EQ(consume_match(rest, "k=([0-9])\n"), (std::vector<std::string>{"k=2\n", "2"}));
  EXPECT_EQ(consume_match(rest, "k=([0-9])\n"), std::nullopt);
  EXPECT_EQ(rest, "x");

  EXPECT_EQ(replace_all(R"(id="ab" id="c1")", "id=\"[0-9a-f]+\"", "id=*"), "id=* id=*");
  EXPECT_EQ(replace_all("a.b", "\\.", R"(\1\)"), R"(a\1\b)");
}

TEST(RegexDeathTest, ABadPatternAborts) {
  EXPECT_DEATH(full_match("a", "("), "qel::test regex: pattern");
  EXPECT_DEATH(first_capture("a", "a"), "no group to capture");
}

}  // namespace
}  // namespace qel::test
