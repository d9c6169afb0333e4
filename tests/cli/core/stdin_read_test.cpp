// The readers of standard input, on this process's own descriptor 0 put on a pipe, a
// directory (every read fails) or nothing at all.
#include "cli/core/stdin_read.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/stdin_swap.hpp"

namespace {

using qel::test::StdinSwap;

TEST(StdinRead, LinesTakeNothingAfterThemselves) {
  struct Case {
    std::string input;
    std::vector<std::optional<std::string>> lines;  // what successive reads give
    std::string rest;                               // what is still there after them
  };
  const Case cases[] = {
      {"yes\nmore after\n", {"yes"}, "more after\n"},
      {"a\nb\n", {"a", "b", std::nullopt}, ""},
      {"\n\nx", {"", "", "x", std::nullopt}, ""},
      // A last line without a line feed still counts; a carriage return is kept.
      {"last", {"last", std::nullopt}, ""},
      {" y \r\n", {" y \r"}, ""},
      {"", {std::nullopt, std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    StdinSwap swap;
    swap.pipe_in(c.input);
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(qel::cli::read_stdin_line(), c.lines[i]) << "input " << c.input << " read " << i;
    EXPECT_EQ(qel::cli::read_stdin_to_end(), c.rest) << "input " << c.input;
  }
}

TEST(StdinRead, WholeInputArrivesAtAnySize) {
  std::string big;
  for (std::size_t i = 0; big.size() < 3 * 1024 * 1024 + 7; ++i) big += "line " + std::to_string(i) + "\n";
  big += std::string("\0\xff no line end", 14);
  for (const std::string& input : {std::string(), std::string("x"), big}) {
    {
      StdinSwap swap;
      swap.pipe_in(input);
      auto got = qel::cli::read_stdin_checked();
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got == input) << got->size() << " of " << input.size() << " bytes";
    }
    StdinSwap swap;
    swap.pipe_in(input);
    EXPECT_TRUE(qel::cli::read_stdin_to_end() == input);
  }
}

TEST(StdinRead, FailedAndMissingInput) {
  {
    StdinSwap swap;
    swap.directory_in();
    auto checked = qel::cli::read_stdin_checked();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Is a directory (os error 21)");
    EXPECT_EQ(qel::cli::read_stdin_to_end(), "");
    EXPECT_EQ(qel::cli::read_stdin_line(), std::nullopt);
  }
  // A closed standard input is nothing given, not a failure.
  StdinSwap swap;
  swap.closed_in();
  auto checked = qel::cli::read_stdin_checked();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, "");
  EXPECT_EQ(qel::cli::read_stdin_line(), std::nullopt);
}

}  // namespace
