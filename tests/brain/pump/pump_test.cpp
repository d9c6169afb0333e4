// The peer pump's small rules: failure stages, back-off, restart delays, the failed
// address memory and the discovery stage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brain/pump/failed_addrs.hpp"
#include "brain/pump/pump.hpp"
#include "net/host/errors.hpp"

namespace {

using namespace std::chrono_literals;
namespace pump = qel::brain::pump;
using qel::proto::json::JsonValue;

TEST(PeerPump, FailureStageIsTheWordAfterALeadingStagePrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"stage=handshake: peer closed", "handshake"},
      {"stage=proof timed out", "proof"},
      {"stage=:x", "unknown"},
      {"stage=noend", "unknown"},
      {"connect failed: refused", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [reason, stage] : cases) EXPECT_EQ(pump::failure_stage(reason), stage) << reason;
}

// Only a failure that shows the address itself wrong may hide it: a dial or proof that
// ran past its bound, or a proof the peer answered and refused, leaves it known.
TEST(PeerPump, OnlyAFailureThatIsNeitherLateNorAtTheProofDropsTheAddress) {
  const struct {
    const char* reason;
    bool late, keeps;
  } cases[] = {
      {"stage=quic-connect: submit-dial exceeded the 10s bound (peer unresponsive)", true, true},
      {"stage=seed-proof-recv: submit-dial exceeded the 10s bound (peer unresponsive)", true, true},
      {"stage=roster-exchange: broker QUIC op exceeded the 10s bound", true, true},
      {"stage=seed-proof-send: seed-proof failed: peer is not a subnet member", false, true},
      {"stage=roster-exchange: seed-proof failed: peer is not a subnet member", false, true},
      {"stage=quic-connect: connection refused", false, false},
      {"stage=alpn: peer does not speak qel-core/net/0", false, false},
      {"dial failed", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pump::failure_is_late(c.reason), c.late) << c.reason;
    EXPECT_EQ(pump::failure_keeps_address(c.reason), c.keeps) << c.reason;
  }
  // The network host's own words for a late dial, whatever they are, read as late.
  for (const char* op : {"submit-dial", "broker QUIC op"}) {
    const std::string reason = "stage=quic-connect: " + qel::net::nethost::past_bound(op, 1500ms);
    EXPECT_TRUE(pump::failure_is_late(reason)) << reason;
    EXPECT_TRUE(pump::failure_keeps_address(reason)) << reason;
  }
}

TEST(PeerPump, BackoffAndRestartDelaysDoubleToTheirCaps) {
  std::vector<long> waits;
  std::optional<std::chrono::milliseconds> d;
  for (int i = 0; i < 8; ++i) waits.push_back((d = pump::next_backoff(d))->count() / 1000);
  EXPECT_EQ(waits, (std::vector<long>{5, 10, 20, 40, 80, 160, 300, 300}));

  // Quick failures double from 5 s; a run of a minute or more starts again at 5 s.
  auto delay = 5000ms;
  delay = pump::next_restart_delay(delay, 3s);
  EXPECT_EQ(delay, 10s);
  delay = pump::next_restart_delay(delay, 3s);
  EXPECT_EQ(delay, 20s);
  EXPECT_EQ(pump::next_restart_delay(delay, 61s), 5s);
  EXPECT_EQ(pump::next_restart_delay(200s, 1s), 300s);
}

TEST(PeerPump, FailedAddressesAreRememberedForTenMinutesPerPeer) {
  const JsonValue a1(nlohmann::ordered_json{{"id", "p1"}, {"addrs", {{{"Ip", "127.0.0.1:1"}}}}});
  const JsonValue a2(nlohmann::ordered_json{{"id", "p1"}, {"addrs", {{{"Ip", "127.0.0.1:2"}}}}});
  const JsonValue b1(nlohmann::ordered_json{{"id", "p2"}, {"addrs", {{{"Ip", "127.0.0.1:3"}}}}});
  auto known = [](const JsonValue& v) {
    auto lock = pump::failed_addr_lock();
    return pump::failed_addr_known(v);
  };
  pump::note_failed_addr("p1", a1);
  pump::note_failed_addr("p1", a2);
  pump::note_failed_addr("p2", b1);
  pump::note_failed_addr("p2", JsonValue());  // a null address is no entry
  EXPECT_TRUE(known(a1) && known(a2) && known(b1));

  pump::age_failed_addrs_for_test(599s);
  EXPECT_TRUE(known(a1));
  pump::age_failed_addrs_for_test(1s);
  EXPECT_FALSE(known(a1));

  pump::note_failed_addr("p1", a1);  // refreshed
  EXPECT_TRUE(known(a1));
  pump::note_failed_addr("p2", b1);
  pump::forget_failed_addrs_of_peer("p1");
  EXPECT_FALSE(known(a1));
  EXPECT_TRUE(known(b1));
  pump::forget_failed_addr(b1);
  EXPECT_FALSE(known(b1));
}

TEST(PeerPump, DiscoveryNeedsAValidNodeId) {
  EXPECT_FALSE(pump::resolve_by_id(std::string(64, 'z')));
  EXPECT_FALSE(pump::resolve_by_id("abc"));
  EXPECT_EQ(pump::addr_text(std::nullopt), "none");
}

}  // namespace
