// Who waits for room in the pool of first records still coming in: nobody below the
// bound; past it, a peer at an equal share or more, but never its oldest record; a
// record cleared or gone gives its room back.
#include <gtest/gtest.h>

#include <string>

#include "net/host/first_records.hpp"

using namespace qel::net::nethost;
using namespace std::chrono_literals;

namespace {

TEST(FirstRecordPool, APeerPastItsShareWaitsButItsOldestAndOtherPeersGoOn) {
  FirstRecordPool pool(100);
  struct Step {
    const char* peer;
    std::uint64_t stream;
    std::int64_t bytes;  // added, or released (negative)
    // After it: whether each of these waits.
    std::vector<std::tuple<const char*, std::uint64_t, bool>> waits;
  };
  const std::vector<Step> steps{
      {"b", 1, 60, {{"b", 1, false}, {"b", 2, false}}},
      // A lone peer fills the pool; its oldest record still goes on.
      {"b", 2, 50, {{"b", 1, false}, {"b", 2, true}, {"b", 3, true}}},
      // Another peer gets in up to an equal share while b waits.
      {"c", 7, 10, {{"c", 7, false}, {"b", 2, true}}},
      {"c", 8, 30, {{"c", 8, false}, {"b", 2, true}}},
      {"c", 9, 20, {{"c", 9, true}, {"c", 7, false}, {"b", 2, true}}},
      // b's oldest came whole: its next is its oldest now; c is still past an equal share.
      {"b", 1, -60, {{"b", 2, false}, {"b", 3, true}, {"c", 9, true}}},
      // Below the bound again: nobody waits.
      {"c", 9, -20, {{"c", 8, false}, {"b", 3, false}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (s.bytes >= 0)
      pool.add(s.peer, s.stream, static_cast<std::uint64_t>(s.bytes));
    else
      pool.release(s.peer, s.stream, static_cast<std::uint64_t>(-s.bytes));
    for (const auto& [peer, stream, want] : s.waits)
      EXPECT_EQ(pool.must_wait(peer, stream), want) << "step " << i << ": " << peer << " " << stream;
  }
  EXPECT_EQ(pool.bytes(), 90u);
  EXPECT_EQ(pool.peer_bytes("b"), 50u);
  EXPECT_EQ(pool.peer_bytes("c"), 40u);
  EXPECT_EQ(pool.peer_bytes("d"), 0u);
}

TEST(FirstRecordPool, ARecordsBytesGoBackWhenItIsClearedOrGone) {
  FirstRecordPool pool(100);
  {
    FirstRecord oldest(pool, "b", 1);
    oldest.add(std::string(80, 'x'));
    FirstRecord next(pool, "b", 2);
    EXPECT_FALSE(next.must_wait()) << "nothing of it is in yet: its first chunk is read";
    next.add(std::string(30, 'y'));
    EXPECT_TRUE(next.must_wait()) << "the pool is full";
    EXPECT_FALSE(oldest.must_wait());
    // b's oldest came whole (or was cut): its bytes go, and the next goes on.
    oldest.clear();
    EXPECT_FALSE(next.must_wait());
    EXPECT_EQ(pool.bytes(), 30u);
    EXPECT_EQ(oldest.bytes(), "");
  }
  EXPECT_EQ(pool.bytes(), 0u) << "a record gone gives its bytes back";
  EXPECT_EQ(pool.peer_bytes("b"), 0u);
}

}  // namespace
