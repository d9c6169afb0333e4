/*
 * Checks a persistent counter that hands out rising numbers and never goes back. A counter is a
 * path plus the value last seen; next and draw take numbers, raise_to lifts the file to a given
 * value, and fast_forward_past jumps beyond a lease seen elsewhere. Callers may hold an old value,
 * so these calls also have to take account of what the file holds now. The tests look at the
 * returned value, the file's text and the lines printed to stderr.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <latch>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/trust/epoch.hpp"
#include "store/trust_test_util.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;
using trust_test::capture_stderr;

// Each test gets a new home in which the epoch file does not exist yet.
class Epoch : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / "identity" / "epoch"; }
  qel::test::TempHome home_;
};

TEST_F(Epoch, ReadingTable) {
  struct Case {
    std::string content;
    std::uint64_t value;
    std::string reason;  // empty: nothing printed
  };
  const std::string unparsable = "unparsable contents";
  // A leading plus and surrounding blanks are accepted. 18446744073709551615 is the largest 64-bit
  // value and is read as it is; one more does not fit and gives 0 with a warning. The NUL row is
  // built with a count, since a plain literal would end at its first zero byte and test the empty
  // file instead.
  const Case cases[] = {
      {"41\n", 41, ""},
      {"+7", 7, ""},
      {"  12  ", 12, ""},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
      {"-1", 0, unparsable},
      {"+", 0, unparsable},
      {"0x10", 0, unparsable},
      {"1.5", 0, unparsable},
      {"18446744073709551616", 0, unparsable},
      {"", 0, unparsable},
      {std::string(4, '\0'), 0,
       "NUL husk (4 zero bytes) — a hard reset landed inside this file's rename-to-flush window"},
      {"\xff\xfe", 0, ""},  // not UTF-8: an unreadable file, silently 0
  };
  for (const auto& c : cases) {
    put(file(), c.content);
    epoch::EpochCounter got;
    auto err = capture_stderr([&] { got = epoch::read_at(file()); });
    EXPECT_EQ(got.value, c.value) << c.content;
    if (c.reason.empty()) {
      EXPECT_TRUE(err.lines.empty()) << c.content;
    } else {
      ASSERT_EQ(err.lines.size(), 1u) << c.content;
      EXPECT_FALSE(err.unterminated);
      EXPECT_EQ(err.lines[0], "EPOCH_DEGRADE:" + file().string() + ": " + c.reason +
                                  " — counter reads 0 until the fleet-lease fast-forward repairs it");
    }
  }
}

TEST_F(Epoch, AdvancesAndPersists) {
  auto c = epoch::load();
  EXPECT_EQ(c.path, file());
  EXPECT_EQ(c.value, 0u);  // missing: 0, silently
  EXPECT_EQ(epoch::next(c).value(), 1u);
  EXPECT_EQ(slurp(file()), "1");
  EXPECT_EQ(epoch::next(c).value(), 2u);
  EXPECT_EQ(epoch::load().value, 2u);

  // A write that fails keeps the value; once the cause is gone the same value is written.
  fs::remove(file());
  // A directory that is not empty can neither be opened for writing nor be replaced by renaming a
  // file over it, so the save has to fail.
  fs::create_directories(file() / "blocker");
  EXPECT_FALSE(epoch::next(c));
  EXPECT_EQ(c.value, 2u);
  fs::remove_all(file());
  // The file is gone and would read as 0, so the 3 comes from the 2 that the counter kept in
  // memory.
  EXPECT_EQ(epoch::next(c).value(), 3u);

  epoch::EpochCounter top{file(), std::numeric_limits<std::uint64_t>::max()};
  // There is no number after the largest one. The call fails instead of wrapping round to 0, and
  // the file keeps its text.
  EXPECT_FALSE(epoch::next(top));
  EXPECT_EQ(slurp(file()), "3");
}

TEST_F(Epoch, FastForwardJumpsPastTheObservedLease) {
  struct Case {
    std::uint64_t value, observed;
    bool wrote;
    std::uint64_t after;
  };
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // A counter equal to the lease is not past it yet, so 5 against 5 moves to 6, while 6 against 5
  // has nothing to do. Against the largest value there is nothing higher to jump to, and the
  // counter stops there instead of wrapping to 0.
  const Case cases[] = {{5, 5, true, 6}, {6, 5, false, 6}, {0, 0, true, 1}, {3, max, true, max}};
  for (const auto& c : cases) {
    // With the file removed, the outcome depends on the counter's own value alone, and a file
    // found afterwards proves a write.
    fs::remove(file());
    epoch::EpochCounter counter{file(), c.value};
    qel::Result<bool, qel::platform::IoError> r = false;
    auto err = capture_stderr([&] { r = epoch::fast_forward_past(counter, c.observed); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.wrote);
    EXPECT_EQ(counter.value, c.after);
    if (c.wrote) {
      EXPECT_EQ(slurp(file()), std::to_string(c.after));
      ASSERT_EQ(err.lines.size(), 1u);
      EXPECT_EQ(err.lines[0], "EPOCH_FAST_FORWARD:" + std::to_string(c.value) + "->" + std::to_string(c.after) +
                                  ": our fleet-replicated roster row holds lease " + std::to_string(c.observed) +
                                  " — jumping past it so our own advertisements are admitted again");
    } else {
      EXPECT_FALSE(fs::exists(file()));
      EXPECT_TRUE(err.lines.empty());
    }
  }
}

// Many drawers at once, each with a counter it read before the others drew (as each
// process does), take a number each, never one another took: single numbers, a block,
// and a raise to numbers the others passed long ago, which never sets the counter back.
TEST_F(Epoch, DrawersAtTheSameMomentEachTakeTheirOwnNumbers) {
  constexpr int kDrawers = 8, kEach = 40, kBlock = 3;
  // The outer vector has its full size before the threads start and each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<std::uint64_t>> taken(kDrawers);
  // The one extra place is for the thread that raises the counter.
  std::latch start(kDrawers + 1);
  std::vector<std::thread> threads;
  for (int d = 0; d < kDrawers; ++d)
    threads.emplace_back([&, d] {
      // The read comes before the latch, so all drawers start with 0 from the missing file. A draw
      // that trusted this value would hand out the same numbers several times.
      auto counter = epoch::read_at(file());
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        if (d == 0) {
          auto first = epoch::draw(counter, kBlock);
          ASSERT_TRUE(first) << first.error().text;
          // draw returns the first number of the block; with a block of 3, a result of 10 stands
          // for 10, 11 and 12.
          for (int k = 0; k < kBlock; ++k) taken[d].push_back(*first + k);
        } else {
          auto n = epoch::next(counter);
          ASSERT_TRUE(n) << n.error().text;
          taken[d].push_back(*n);
        }
      }
    });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (std::uint64_t v = 1; v <= kEach; ++v) ASSERT_TRUE(epoch::raise_to(file(), v));
  });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  std::size_t count = 0;
  for (const auto& mine : taken) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
    count += mine.size();
  }
  EXPECT_EQ(all.size(), count) << "a number was drawn twice";
  // Seven drawers take 40 single numbers and one takes 40 blocks of 3, which makes 280 + 120 =
  // 400.
  EXPECT_EQ(count, std::size_t{(kDrawers - 1) * kEach + kEach * kBlock});
  // The file is compared with the largest number drawn and not with 400, because an early raise
  // may skip some numbers.
  EXPECT_EQ(epoch::read_at(file()).value, *all.rbegin());
}

TEST_F(Epoch, ARaiseNeverLowersAndAFastForwardCountsWhatOthersDrew) {
  ASSERT_TRUE(epoch::raise_to(file(), 5));
  EXPECT_EQ(slurp(file()), "5");
  // A raise to a lower value is a success that changes nothing, not an error.
  ASSERT_TRUE(epoch::raise_to(file(), 3));
  EXPECT_EQ(slurp(file()), "5");
  // A counter read before others drew to 9 does not jump back to 8 past lease 7.
  epoch::EpochCounter stale{file(), 5};
  put(file(), "9");
  // From its own value of 5 the counter would jump to 8. The file already says 9, which is past
  // lease 7, so nothing is written, the result is false and the counter takes over the 9.
  auto r = epoch::fast_forward_past(stale, 7);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(stale.value, 9u);
  EXPECT_EQ(slurp(file()), "9");
}

}  // namespace
