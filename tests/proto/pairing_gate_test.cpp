#include "proto/pairing_gate.hpp"

#include <gtest/gtest.h>

namespace qel::proto::gate {
namespace {

using K = GateDecision::Kind;

TEST(PairingGateTest, OneCeremonyPerSubnetAtATime) {
  CeremonyGate g;
  EXPECT_EQ(g.try_begin("lab", "10.0.0.1", 100).kind, K::Begun);
  EXPECT_EQ(g.try_begin("lab", "10.0.0.1", 159).kind, K::Busy);
  EXPECT_EQ(g.try_begin("other", "10.0.0.1", 101).kind, K::Begun);  // keyed by subnet
  EXPECT_EQ(g.entry("lab", "10.0.0.1")->failures, 0u);
  // A ceremony left running 60 s counts as failed: the new request waits 1 s.
  auto d = g.try_begin("lab", "10.0.0.1", 160);
  EXPECT_EQ(d.kind, K::RateLimited);
  EXPECT_EQ(d.retry_in_secs, 1u);
  auto e = *g.entry("lab", "10.0.0.1");
  EXPECT_EQ(e.failures, 1u);
  EXPECT_FALSE(e.active);
}

TEST(PairingGateTest, FailuresDoubleTheWaitUpToAnHour) {
  CeremonyGate g;
  std::uint64_t now = 1000;
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 14; ++i) {
    ASSERT_EQ(g.try_begin("lab", "10.0.0.1", now).kind, K::Begun) << i;
    g.record_failure("lab", "10.0.0.1", now);
    auto d = g.try_begin("lab", "10.0.0.1", now);
    ASSERT_EQ(d.kind, K::RateLimited);
    waits.push_back(d.retry_in_secs);
    now += d.retry_in_secs;  // at next_allowed the next ceremony begins
  }
  EXPECT_EQ(std::vector<std::uint64_t>(waits.begin(), waits.begin() + 5), (std::vector<std::uint64_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(waits[11], 2048u);
  EXPECT_EQ(waits[12], 3600u);  // 4096 is above the ceiling
  EXPECT_EQ(waits[13], 3600u);
}

TEST(PairingGateTest, SuccessClearsTheWait) {
  CeremonyGate g;
  ASSERT_EQ(g.try_begin("lab", "10.0.0.1", 10).kind, K::Begun);
  g.record_failure("lab", "10.0.0.1", 10);
  EXPECT_EQ(g.try_begin("lab", "10.0.0.1", 10).retry_in_secs, 1u);
  ASSERT_EQ(g.try_begin("lab", "10.0.0.1", 11).kind, K::Begun);
  g.record_failure("lab", "10.0.0.1", 11);
  ASSERT_EQ(g.try_begin("lab", "10.0.0.1", 13).kind, K::Begun);
  g.record_success("lab", "10.0.0.1");
  EXPECT_EQ(*g.entry("lab", "10.0.0.1"), (GateEntry{false, 13, 0, 0}));
  ASSERT_EQ(g.try_begin("lab", "10.0.0.1", 13).kind, K::Begun);
  g.record_failure("lab", "10.0.0.1", 13);
  EXPECT_EQ(g.try_begin("lab", "10.0.0.1", 13).retry_in_secs, 1u);
}

TEST(PairingGateTest, EndingWithoutBeginningChangesNothing) {
  CeremonyGate g;
  g.record_failure("lab", "10.0.0.1", 5);
  g.record_success("lab", "10.0.0.1");
  EXPECT_FALSE(g.entry("lab", "10.0.0.1").has_value());
}

TEST(PairingGateTest, SaturatedCountsAndHugeTimesStayInRange) {
  CeremonyGate g;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(g.try_begin("lab", "10.0.0.1", max - 10).kind, K::Begun);
  g.record_failure("lab", "10.0.0.1", max - 10);
  for (int i = 0; i < 20; ++i) g.record_failure("lab", "10.0.0.1", max - 10);  // waits of an hour overflow
  EXPECT_EQ(g.entry("lab", "10.0.0.1")->next_allowed_secs, max);
  // A clock that went backwards reads as no time elapsed.
  CeremonyGate h;
  ASSERT_EQ(h.try_begin("lab", "10.0.0.1", 500).kind, K::Begun);
  EXPECT_EQ(h.try_begin("lab", "10.0.0.1", 400).kind, K::Busy);
}

TEST(PairingGateTest, EachCallerWaitsOnlyForItsOwnFailures) {
  CeremonyGate g;
  std::uint64_t now = 1000;
  // A stranger's nine wrong codes: its wait has grown to 256 s.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(g.try_begin("lab", "203.0.113.9", now).kind, K::Begun) << i;
    g.record_failure("lab", "203.0.113.9", now);
    now += g.try_begin("lab", "203.0.113.9", now).retry_in_secs;
  }
  ASSERT_EQ(g.try_begin("lab", "203.0.113.9", now).kind, K::Begun);
  g.record_failure("lab", "203.0.113.9", now);
  auto held = g.try_begin("lab", "203.0.113.9", now);
  EXPECT_EQ(held.kind, K::RateLimited);
  EXPECT_EQ(held.retry_in_secs, 256u);
  // Another caller begins at once, also while the stranger's ceremony runs.
  EXPECT_EQ(g.try_begin("lab", "198.51.100.7", now).kind, K::Begun);
  g.record_success("lab", "198.51.100.7");
  EXPECT_EQ(g.try_begin("lab", "203.0.113.9", now + 1).retry_in_secs, 255u);
  // The stranger's own second ceremony while one runs is busy.
  CeremonyGate h;
  ASSERT_EQ(h.try_begin("lab", "203.0.113.9", 5).kind, K::Begun);
  EXPECT_EQ(h.try_begin("lab", "203.0.113.9", 6).kind, K::Busy);
  EXPECT_EQ(h.try_begin("lab", "198.51.100.7", 6).kind, K::Begun);
}

TEST(PairingGateTest, TheTableIsBoundedAndWaitsCannotBeFlushed) {
  CeremonyGate g(3);
  for (const char* c : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    ASSERT_EQ(g.try_begin("lab", c, 100).kind, K::Begun);
    g.record_failure("lab", c, 100);  // each waits until 101
  }
  // Full of callers still waiting: a new caller is told to come back when one is done,
  // and nobody's wait was dropped to let it in.
  auto full = g.try_begin("lab", "10.0.0.4", 100);
  EXPECT_EQ(full.kind, K::RateLimited);
  EXPECT_EQ(full.retry_in_secs, 1u);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(g.try_begin("lab", "10.0.0.1", 100).kind, K::RateLimited);
  // Once a wait is over, that caller makes room.
  ASSERT_EQ(g.try_begin("lab", "10.0.0.2", 101).kind, K::Begun);  // active: kept
  EXPECT_EQ(g.try_begin("lab", "10.0.0.4", 101).kind, K::Begun);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_TRUE(g.entry("lab", "10.0.0.2"));
  // A ceremony left running past its time counts as a failure, then can make room.
  CeremonyGate h(1);
  ASSERT_EQ(h.try_begin("lab", "10.0.0.1", 100).kind, K::Begun);
  EXPECT_EQ(h.try_begin("lab", "10.0.0.2", 130).retry_in_secs, 30u);
  EXPECT_EQ(h.try_begin("lab", "10.0.0.2", 161).kind, K::Begun);
  EXPECT_FALSE(h.entry("lab", "10.0.0.1"));
}

TEST(PairingGateTest, ACallerIsItsAddressWithoutThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:4433", "192.0.2.7"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:9", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:10", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.7]:1", "192.0.2.7"},
      {"[fe80::1%eth0]:5", "fe80::/64"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(caller_of(in), want) << in;
}

TEST(PairingGateTest, RefusalTexts) {
  EXPECT_EQ(fmt_refusal({GateRefusal::Kind::Busy, 0}), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(fmt_refusal({GateRefusal::Kind::RateLimited, 30}), "pairing rate-limited \u2014 retry in 30s");
}

}  // namespace
}  // namespace qel::proto::gate
