/*
 * Checks four text helpers of the command line against tables of inputs and exact results:
 * splitting text into nonblank lines, reading dotted numbers, writing a lifetime, and adding a
 * next step to a peer's error. The helpers are called directly and the tests share no state, so
 * they can run in any order.
 */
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

// A piece that is no number, or is past 64 bits, becomes 0 in its own place, so later pieces keep
// their positions: 1..3 gives 1, 0, 3. Empty text counts as one empty piece, hence {0}.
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

// The unit is the largest that divides the value exactly: 5'400'000 ms is one and a half hours, so
// it is written 90m. Zero stays in milliseconds.
TEST(TextPieces, LifetimesReadInTheUnitsTtlTakes) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {2'592'000'000, "30d"}, {7'200'000, "2h"}, {5'400'000, "90m"}, {90'000, "90s"}, {1'500, "1500ms"}, {0, "0ms"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(lifetime_text(ms), want) << ms;
}

// Only a peer that did not answer within the network's bound gets the next step.
TEST(TextPieces, AnUnansweredPeerGetsWhatWasNotDoneAndWhatToDo) {
  EXPECT_EQ(unanswered_peer_step("broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary "
                                 "per-peer error",
                                 "nothing was sent and nothing is queued", "send again"),
            "; nothing was sent and nothing is queued: check that its node is up (`qel subnet status --nodes`), then "
            "send again");
  // rc's failure closes its own sentence: the step follows as one of its own, not after ").".
  EXPECT_EQ(unanswered_peer_step("beta@nodeB is known, but it is not reachable (broker QUIC op exceeded the 10s "
                                 "bound (peer unresponsive) — failing as an ordinary per-peer error).",
                                 "nothing was attached", "attach again"),
            " Nothing was attached: check that its node is up (`qel subnet status --nodes`), then attach again.");
  // An error that does not report the exceeded bound yields empty text, so there is nothing to add
  // to it.
  EXPECT_EQ(unanswered_peer_step("refused by nodeB", "nothing was attached", "attach again"), "");
}

}  // namespace
}  // namespace qel::cli
