// A notice crosses a thin link with a deep queue in about the link's own time, and what
// B sends beside it goes: three machines in network namespaces of their own, only the
// way into B held to 24 kbit/s with a burst of 32 kB (a queue of about 11 s, as a
// bloated mobile link has). A writes one notice of 200,000 bytes, about 67 s of that
// link. B holds it within 300 s, and every send from B to delta on A says SENT and is
// there once, though each answer crawls back through the queue. The notice's crossing
// time against the link's own time for it is kept as properties.
//
// Makes the namespaces with ip(8) and shapes the link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "e2e/mesh/netns/live_beside.hpp"

namespace deep_queue_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class DeepQueueNetns : public qel::e2e::LiveBesideNoticesNetns {};

TEST_F(DeepQueueNetns, ANoticeCrossesADeepQueueIntoBAndEverySendFromBToAGoes) {
  ASSERT_NO_FATAL_FAILURE(three_members_and_delta());
  ASSERT_EQ(shape_into(b_, "24kbit", "32kb"), "") << said_all();
  const auto t0 = Clock::now();
  const auto large = large_notices(a_, 1, 200'000);
  ASSERT_EQ(large.size(), 1u);
  std::optional<Clock::duration> held_after;
  const auto held = [&] {
    if (!held_after && held_of(b_, large) == 1) held_after = Clock::now() - t0;
    return held_after.has_value();
  };
  ASSERT_NO_FATAL_FAILURE(b_reaches_delta(t0, 300s, false, false, [&](std::chrono::seconds) { (void)held(); }, held));
  EXPECT_TRUE(held_after.has_value()) << "B does not hold the notice after 300 s" << said_all();
  EXPECT_FALSE(has(a_.log(), "PUMP_PEER_FAIL:" + b_.id + ":broker QUIC op exceeded")) << said_all();
  if (held_after) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*held_after).count();
    const double link_ms = 200'000 * 8.0 / 24.0;
    RecordProperty("crossing_ms", std::to_string(ms));
    RecordProperty("link_ms", std::to_string(static_cast<long long>(link_ms)));
    std::printf("the notice crossed in %lld ms, the link's own time %.0f ms (ratio %.2f)\n", static_cast<long long>(ms),
                link_ms, static_cast<double>(ms) / link_ms);
  }
}

}  // namespace deep_queue_test
