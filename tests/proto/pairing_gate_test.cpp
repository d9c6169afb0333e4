#include "proto/pairing_gate.hpp"

#include <gtest/gtest.h>

namespace qel::proto::gate {
namespace {

using K = GateDecision::Kind;

TEST(PairingGateTest, OneCeremonyPerSubnetAtATime) {
  CeremonyGate g;
  EXPECT_EQ(g.try_begin("lab", 100).kind, K::Begun);
  EXPECT_EQ(g.try_begin("lab", 159).kind, K::Busy);
  EXPECT_EQ(g.try_begin("other", 101).kind, K::Begun);  // keyed by subnet
  EXPECT_EQ(g.entry("lab")->failures, 0u);
  // A ceremony left running 60 s counts as failed: the new request waits 1 s.
  auto d = g.try_begin("lab", 160);
  EXPECT_EQ(d.kind, K::RateLimited);
  EXPECT_EQ(d.retry_in_secs, 1u);
  auto e = *g.entry("lab");
  EXPECT_EQ(e.failures, 1u);
  EXPECT_FALSE(e.active);
}

TEST(PairingGateTest, FailuresDoubleTheWaitUpToAnHour) {
  CeremonyGate g;
  std::uint64_t now = 1000;
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 14; ++i) {
    ASSERT_EQ(g.try_begin("lab", now).kind, K::Begun) << i;
    g.record_failure("lab", now);
    auto d = g.try_begin("lab", now);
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
  ASSERT_EQ(g.try_begin("lab", 10).kind, K::Begun);
  g.record_failure("lab", 10);
  EXPECT_EQ(g.try_begin("lab", 10).retry_in_secs, 1u);
  ASSERT_EQ(g.try_begin("lab", 11).kind, K::Begun);
  g.record_failure("lab", 11);
  ASSERT_EQ(g.try_begin("lab", 13).kind, K::Begun);
  g.record_success("lab");
  EXPECT_EQ(*g.entry("lab"), (GateEntry{false, 13, 0, 0}));
  ASSERT_EQ(g.try_begin("lab", 13).kind, K::Begun);
  g.record_failure("lab", 13);
  EXPECT_EQ(g.try_begin("lab", 13).retry_in_secs, 1u);
}

TEST(PairingGateTest, EndingWithoutBeginningChangesNothing) {
  CeremonyGate g;
  g.record_failure("lab", 5);
  g.record_success("lab");
  EXPECT_FALSE(g.entry("lab").has_value());
}

TEST(PairingGateTest, SaturatedCountsAndHugeTimesStayInRange) {
  CeremonyGate g;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_EQ(g.try_begin("lab", max - 10).kind, K::Begun);
  g.record_failure("lab", max - 10);
  for (int i = 0; i < 20; ++i) g.record_failure("lab", max - 10);  // waits of an hour overflow
  EXPECT_EQ(g.entry("lab")->next_allowed_secs, max);
  // A clock that went backwards reads as no time elapsed.
  CeremonyGate h;
  ASSERT_EQ(h.try_begin("lab", 500).kind, K::Begun);
  EXPECT_EQ(h.try_begin("lab", 400).kind, K::Busy);
}

TEST(PairingGateTest, RefusalTexts) {
  EXPECT_EQ(fmt_refusal({GateRefusal::Kind::Busy, 0}), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(fmt_refusal({GateRefusal::Kind::RateLimited, 30}), "pairing rate-limited \u2014 retry in 30s");
}

}  // namespace
}  // namespace qel::proto::gate
