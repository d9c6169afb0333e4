#include "client/pump_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_home.hpp"

namespace qel::client::pump {
namespace {

TEST(PumpFiles, HeartbeatText) {
  EXPECT_EQ(parse_heartbeat(" 42 \n"), 42u);
  EXPECT_EQ(parse_heartbeat("0"), 0u);
  EXPECT_EQ(parse_heartbeat("18446744073709551615"), 18446744073709551615ull);
  for (auto* bad : {"42a", "-1", "", "4 2", "1.0", "18446744073709551616", "07"})
    EXPECT_FALSE(parse_heartbeat(bad)) << bad;
}

TEST(PumpFiles, HealthFileRoundTripAndUnreadableFiles) {
  qel::test::TempHome home;
  EXPECT_FALSE(read_health());
  PumpHealth h;
  h.peers_total = 2;
  h.failing = {{"n1", "timeout"}};
  ASSERT_TRUE(write_health(health_path(), h));
  EXPECT_EQ(read_health(), h);
  std::ofstream(health_path()) << "{";
  EXPECT_FALSE(read_health());
  EXPECT_EQ(load_health(health_path()), PumpHealth{});
  ASSERT_TRUE(write_health(health_path(), PumpHealth{}));
  std::ifstream in(health_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"peers_total":0,"live_peers":0})");
}

// The same record written again leaves the file as it is (its watchers are not woken);
// a changed one replaces it.
TEST(PumpFiles, HealthUnchangedIsNotRewritten) {
  qel::test::TempHome home;
  PumpHealth h;
  h.peers_total = 1;
  ASSERT_TRUE(write_health(health_path(), h));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(health_path().c_str(), &a), 0);
  ASSERT_TRUE(write_health(health_path(), h));
  ASSERT_EQ(::stat(health_path().c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "an unchanged record was written again";
  h.live_peers = 1;
  ASSERT_TRUE(write_health(health_path(), h));
  EXPECT_EQ(read_health(), h);
}

TEST(PumpFiles, ReachabilityVerdicts) {
  PumpHealth idle;
  idle.live_peers = 3;
  idle.failing = {{"x", "y"}};
  EXPECT_EQ(peer_reachability(idle).verdict, ReachabilityVerdict::Idle);

  PumpHealth absent;
  absent.targets = {"a", "b", "c"};
  absent.all_fail_since_ms = 10;
  absent.any_fail_since_ms = 7;
  absent.failing = {{"a", "no route"}};
  absent.node_offline = {"a"};
  absent.last_registry_admit_ms = 1000;
  absent.node_offline_at_ms = 301000;
  auto r = peer_reachability(absent);
  EXPECT_EQ(r.verdict, ReachabilityVerdict::PeersAbsent);
  EXPECT_EQ(r.since_ms, 7u);
  EXPECT_EQ(r.failing_count, 1u);
  EXPECT_EQ(r.targets_count, 3u);
  absent.node_offline_at_ms = 301001;
  r = peer_reachability(absent);
  EXPECT_EQ(r.verdict, ReachabilityVerdict::Degraded);
  EXPECT_EQ(r.since_ms, 10u);

  PumpHealth connecting;
  connecting.targets = {"a"};
  EXPECT_EQ(peer_reachability(connecting).verdict, ReachabilityVerdict::Connecting);
  PumpHealth healthy = connecting;
  healthy.live_peers = 1;
  EXPECT_EQ(peer_reachability(healthy).verdict, ReachabilityVerdict::Healthy);
  PumpHealth partial = healthy;
  partial.failing = {{"b", "x"}};
  partial.any_fail_since_ms = 5;
  r = peer_reachability(partial);
  EXPECT_EQ(r.verdict, ReachabilityVerdict::DegradedPartial);
  EXPECT_EQ(r.since_ms, 5u);
  EXPECT_EQ(verdict_name(r.verdict), "degraded-partial");
}

}  // namespace
}  // namespace qel::client::pump
