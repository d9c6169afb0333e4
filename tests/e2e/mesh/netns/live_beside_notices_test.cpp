// What keeps the mesh live never waits behind a notice, and a node is judged by its
// connection: three machines in network namespaces of their own.
//
// - A writes twelve notices of 1,000,000 bytes to B behind 256 kbit/s (both ways), about
//   six minutes of B's link. All the while, well past the time after which B drops the
//   rows of a member it no longer hears from, B lists A's endpoint and a send from B
//   reaches it.
// - Only the way into B is held, to 24 kbit/s, and A writes one notice of 1,000,000
//   bytes: what A sends B, and every reply B's pump reads from A, crawls. From the time
//   a third of it has crossed (about 100 s) to 400 s, B lists A online with its endpoint,
//   and every send from B to it says SENT: A's answer to it never waits behind the notice.
// - C behind 1 Mbit/s, holding the twelve notices, is restarted: it pushes each member
//   its whole set again. A small notice it writes as soon as it is up reaches every
//   member within a minute.
//
// Makes the namespaces with ip(8) and shapes links with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "e2e/mesh/netns/live_beside.hpp"

namespace live_beside_notices_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using Clock = std::chrono::steady_clock;
using qel::e2e::LiveBesideNoticesNetns;

class RegistryBesideNotices : public LiveBesideNoticesNetns,
                              public ::testing::WithParamInterface<std::optional<std::chrono::milliseconds>> {};

TEST_P(RegistryBesideNotices, BListsAsEndpointAndReachesItWhileTwelveLargeNoticesCrossItsThinLink) {
  configure(GetParam());
  ASSERT_NO_FATAL_FAILURE(three_members_and_delta());
  ASSERT_EQ(shape(b_, "256kbit"), "") << said_all();
  const auto large = large_notices(a_, 12);
  ASSERT_EQ(large.size(), 12u);
  const auto t0 = Clock::now();
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(GetParam().value_or(300s));
  bool lacking_past_age = false;
  ASSERT_NO_FATAL_FAILURE(b_reaches_delta(t0, 420s, false, true, [&](std::chrono::seconds at) {
    if (at > age && held_of(b_, large) < large.size()) lacking_past_age = true;
  }));
  // The notices were still on their way to B past the age after which it drops the rows of
  // a member it no longer hears from.
  EXPECT_TRUE(lacking_past_age) << said_all();
  EXPECT_FALSE(has(b_.log(), "REGISTRY_EVICT:lab")) << said_all();
}

INSTANTIATE_TEST_SUITE_P(LiveBesideNoticesNetns, RegistryBesideNotices,
                         ::testing::Values(std::nullopt, std::optional(std::chrono::milliseconds(90'000))),
                         [](const auto& info) { return info.param ? std::string("EvictAfter90s") : "EvictAfterDefault"; });

TEST_F(LiveBesideNoticesNetns, ANodeWhoseNoticeCrawlsIntoBIsOnlineThereAndEverySendToItGoes) {
  ASSERT_NO_FATAL_FAILURE(three_members_and_delta());
  ASSERT_EQ(shape_into(b_, "24kbit", "32kbit"), "") << said_all();
  const auto rx = link_bytes(b_, "rx");
  const auto large = large_notices(a_, 1);
  ASSERT_EQ(large.size(), 1u);
  const auto t0 = Clock::now();
  // Checked once the link has carried a third of the notice, about 100 s of it: from then
  // on every reply B's pump reads from A waits behind the rest.
  ASSERT_TRUE(eventually([&] { return link_bytes(b_, "rx") - rx >= 300'000; }, 240s, 1s)) << said_all();
  bool lacking_late = false;
  ASSERT_NO_FATAL_FAILURE(b_reaches_delta(t0, 400s, true, false, [&](std::chrono::seconds at) {
    if (at > 300s && held_of(b_, large) == 0) lacking_late = true;
  }));
  // The notice was still on its way to B after five minutes.
  EXPECT_TRUE(lacking_late) << said_all();
}

TEST_F(LiveBesideNoticesNetns, ANoticeAMemberWritesAsItStartsGoesAheadOfTheWholeSetsItPushes) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_, &c_}));
  const auto large = large_notices(a_, 12);
  ASSERT_TRUE(eventually([&] { return held_of(b_, large) == 12 && held_of(c_, large) == 12; }, 180s, 500ms))
      << said_all();
  ASSERT_EQ(shape(c_, "1mbit"), "") << said_all();
  ASSERT_EQ(run(c_, {"node", "stop"}).code, 0) << said_all();
  for (const auto* p : {&a_, &b_})
    ASSERT_TRUE(eventually([&] { return !pump_connected(*p, c_); }, 90s, 200ms)) << p->name << said_all();
  ASSERT_EQ(run(c_, {"node", "start"}).code, 0) << said_all();
  const std::string small = "written as C starts";
  auto r = run(c_, {"subnet", "notify", "--target", "lab", "--from", "tester"}, small);
  ASSERT_EQ(r.code, 0) << r.err << said_all();
  const auto t0 = Clock::now();
  const auto holds_small = [&](const Node& n) {
    for (const auto& [id, row] : notices_on(n))
      if (row.body == small) return true;
    return false;
  };
  for (const auto* n : {&a_, &b_})
    EXPECT_TRUE(eventually([&] { return holds_small(*n); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(t0 + 60s - Clock::now()), 250ms))
        << n->name << said_all();
}

}  // namespace live_beside_notices_test
