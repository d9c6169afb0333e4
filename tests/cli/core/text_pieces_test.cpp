#include <gtest/gtest.h>

#include "cli/core/text_pieces.hpp"

namespace qel::cli {
namespace {

using Lines = std::vector<std::string>;
using Numbers = std::vector<std::uint64_t>;

TEST(TextPieces, NonblankLinesDropBlankOnesAndKeepTheRestUntrimmed) {
  const std::pair<const char*, Lines> cases[] = {
      {"a\r\n  \r\nb\r\n", {"a", "b"}},
      {"", {}},
      {"\n\n \t\n", {}},
      {"  x \nlast", {"  x ", "last"}},
      {"one\r", {"one\r"}},  // a CR counts only before a line feed
      {"a\n\nb", {"a", "b"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(nonblank_lines(text), want) << text;
}

TEST(TextPieces, DottedNumbersReadEachPieceOrGiveZero) {
  const std::pair<const char*, Numbers> cases[] = {
      {"1.2.x", {1, 2, 0}},
      {"1..3", {1, 0, 3}},
      {" 1 . +2 .3", {1, 2, 3}},
      {"", {0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
      {"-1.+.1e2", {0, 0, 0}},
      {"0.69.0", {0, 69, 0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(dotted_numbers(text), want) << text;
}

}  // namespace
}  // namespace qel::cli
