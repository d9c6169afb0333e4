// The pump's round with a scripted transport and clock: who is dialled, who is served,
// back-off after a failed dial or job, and the error that ends a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "brain/pump/peer_round.hpp"
#include "proto/json.hpp"
#include "store/identity/peer_addrs.hpp"

namespace {
namespace peer_round_test {

using namespace qel::brain::pump;
using qel::platform::IoError;
using qel::platform::IoKind;
using qel::wire::msg::NetPresenceEvent;
namespace pj = qel::proto::json;

const std::string kSelf(64, 'a'), kB(64, 'b'), kC(64, 'c'), kD(64, 'd');

pj::JsonValue addr(const std::string& id) { return *pj::parse_value(R"({"id":")" + id + R"(","addrs":[]})"); }

class Script final : public PeerTransport, public RoundHooks, public PumpClock {
 public:
  // Peers that answer a dial; the others fail it.
  std::set<std::string> up;
  std::optional<IoKind> job_error;  // every job fails with this
  std::uint64_t now_ms = 0;

  std::set<std::string> silent;  // peers whose dial is never answered
  std::set<std::string> late;    // peers whose dial fails past its bound
  bool time_passes = false;       // an unanswered wait lasts until its deadline
  std::optional<RoundClock::duration> slice;
  int waited = 0;  // slices the round said it was still waiting after

  std::vector<std::string> dialled, served, failed_jobs;
  std::deque<NetPresenceEvent> events;
  std::uint64_t next_conn = 1;

  qel::Result<void, IoError> send_one_shot(std::uint64_t, std::string_view) override { return {}; }
  qel::Result<void, IoError> dial_submit(const pj::JsonValue& a) override {
    const auto id = qel::store::json_id_field(a).value_or("");
    dialled.push_back(id);
    if (silent.count(id)) return {};
    NetPresenceEvent e;
    e.remote_id_hex = id;
    e.change = up.count(id) ? "connected" : "dial-failed";
    e.conn_id = up.count(id) ? next_conn++ : 0;
    if (late.count(id)) e.reason = "stage=seed-proof-recv: submit-dial exceeded the 10s bound (peer unresponsive)";
    events.push_back(e);
    return {};
  }
  qel::Result<NetPresenceEvent, IoError> next_event(RoundClock::time_point deadline) override {
    if (events.empty()) {
      if (time_passes) {
        auto at = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
        now_ms = std::max<std::uint64_t>(now_ms, static_cast<std::uint64_t>(at));
      }
      return std::unexpected(qel::platform::io_error(IoKind::TimedOut, "timed out"));
    }
    auto e = events.front();
    events.pop_front();
    return e;
  }

  qel::Result<void, IoError> serve_jobs(std::uint64_t, const std::string& peer, const std::string& subnet) override {
    served.push_back(peer + "/" + subnet);
    if (job_error) return std::unexpected(qel::platform::io_error(*job_error, "job failed"));
    return {};
  }
  Resolved resolve(const std::string& peer) override { return {addr(peer), AddressStage::Roster}; }
  void no_route(const std::string&, AddressStage) override {}
  void dialing(const std::string&, AddressStage, const pj::JsonValue&) override {}
  void submit_failed(const std::string&, AddressStage, const IoError&) override {}
  void job_failed(const std::string& peer, const IoError&) override { failed_jobs.push_back(peer); }
  void connected(const NetPresenceEvent&) override {}
  void disconnected(const NetPresenceEvent&) override {}
  void dial_failed(const NetPresenceEvent&, std::string_view, bool) override {}
  std::optional<RoundClock::duration> wait_slice() const override { return slice; }
  bool awaits_dials() const override { return awaits; }
  bool awaits = true;
  void still_waiting() override { ++waited; }

  RoundClock::time_point now() const override { return RoundClock::time_point(std::chrono::milliseconds(now_ms)); }
  std::uint64_t wall_ms() const override { return now_ms; }

  std::optional<std::string> run(PeerRound& r) {
    dialled.clear();
    served.clear();
    return r.run(*this, *this, *this);
  }
};

TEST(PeerRound, DialsTheUnconnectedServesTheConnectedAndBacksOffFailedDials) {
  Script s;
  s.up = {kB, kC};
  PeerRound round;
  round.set_targets({{kB, {"ops", "lab"}}, {kC, {"ops"}}, {kD, {"ops"}}});

  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.dialled, (std::vector<std::string>{kB, kC, kD}));
  // Served as soon as connected, in each of its subnets.
  EXPECT_EQ(s.served, (std::vector<std::string>{kB + "/ops", kB + "/lab", kC + "/ops"}));
  EXPECT_EQ(round.connected_ids(), (std::vector<std::string>{kB, kC}));

  // The next cycle serves without dialling; the failed peer waits out its 5 s.
  s.now_ms += 4000;
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_TRUE(s.dialled.empty());
  EXPECT_EQ(s.served.size(), 3u);
  s.now_ms += 2000;
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.dialled, std::vector<std::string>{kD});
  // Failed again: the wait doubles to 10 s.
  s.now_ms += 6000;
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_TRUE(s.dialled.empty());
  s.now_ms += 5000;
  s.up.insert(kD);
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.dialled, std::vector<std::string>{kD});
  EXPECT_EQ(round.connected_ids().size(), 3u);

  // A peer dropped by a disconnection is dialled again at the next cycle.
  s.events.push_back(NetPresenceEvent{0, "disconnected", 1, kB, std::nullopt, {}});
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(round.connected_ids().size(), 2u);
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.dialled, std::vector<std::string>{kB});
}

// A job that failed, or whose peer took nothing for its bound, is that peer's: the
// peer is dropped and backed off, and the run goes on for the others.
TEST(PeerRound, AFailedOrStalledJobDropsOnlyItsPeer) {
  for (auto kind : {IoKind::Other, IoKind::TimedOut}) {
    Script s;
    s.up = {kB, kC};
    PeerRound round;
    round.set_targets({{kB, {"ops", "lab"}}, {kC, {"ops"}}});
    ASSERT_EQ(s.run(round), std::nullopt);

    s.job_error = kind;
    ASSERT_EQ(s.run(round), std::nullopt);
    // B's other subnet is skipped; C is served all the same.
    EXPECT_EQ(s.served, (std::vector<std::string>{kB + "/ops", kC + "/ops"}));
    EXPECT_EQ(s.failed_jobs, (std::vector<std::string>{kB, kC}));
    EXPECT_TRUE(round.connected_ids().empty());
    s.job_error.reset();
    ASSERT_EQ(s.run(round), std::nullopt);
    EXPECT_TRUE(s.dialled.empty());  // backed off
    s.now_ms += 6000;
    ASSERT_EQ(s.run(round), std::nullopt);
    EXPECT_EQ(s.dialled, (std::vector<std::string>{kB, kC}));
  }
}

// Hooks that take the answers to dials as they come get the round back at once.
TEST(PeerRound, ARoundThatDoesNotAwaitDialsReturnsOnceTheyAreSubmitted) {
  Script s;
  s.silent = {kB};
  s.up = {kC};
  s.time_passes = true;
  s.awaits = false;
  s.now_ms = 1000;
  PeerRound round;
  round.set_targets({{kB, {"ops"}}, {kC, {"ops"}}});
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.now_ms, 1000u);
  EXPECT_EQ(s.served, std::vector<std::string>{kC + "/ops"});
  EXPECT_TRUE(round.dialing());
}

// A dial nobody answers holds the round until its 12 s deadline; with a slice the round
// says every slice that it is still waiting, and ends at the same deadline.
TEST(PeerRound, AnUnansweredDialIsWaitedForInSlicesUpToTheSameDeadline) {
  for (std::optional<RoundClock::duration> slice : {std::optional<RoundClock::duration>{},
                                                    std::optional<RoundClock::duration>{std::chrono::seconds(1)}}) {
    Script s;
    s.silent = {kB};
    s.up = {kC};
    s.time_passes = true;
    s.slice = slice;
    s.now_ms = 1000;
    PeerRound round;
    round.set_targets({{kB, {"ops"}}, {kC, {"ops"}}});
    ASSERT_EQ(s.run(round), std::nullopt);
    EXPECT_EQ(s.now_ms, 13000u);
    EXPECT_EQ(s.waited, slice ? 11 : 0);
    EXPECT_EQ(s.served, std::vector<std::string>{kC + "/ops"});
    EXPECT_EQ(round.connected_ids(), std::vector<std::string>{kC});
  }
}

// A busy peer answers late: its wait stays at its first step however often that
// happens, while a peer whose dial fails outright waits twice as long each time.
TEST(PeerRound, ALateDialKeepsItsWaitWhereAFailedOneDoublesIt) {
  Script s;
  s.late = {kB};
  PeerRound round;
  round.set_targets({{kB, {"ops"}}, {kC, {"ops"}}});
  std::vector<long> waits_b, waits_c;
  for (int i = 0; i < 5; ++i) {
    s.now_ms += 400'000;  // past any wait
    ASSERT_EQ(s.run(round), std::nullopt);
    ASSERT_EQ(s.dialled, (std::vector<std::string>{kB, kC}));
    waits_b.push_back(std::chrono::duration_cast<std::chrono::seconds>(round.backoffs().at(kB).delay).count());
    waits_c.push_back(std::chrono::duration_cast<std::chrono::seconds>(round.backoffs().at(kC).delay).count());
  }
  EXPECT_EQ(waits_b, (std::vector<long>{5, 5, 5, 5, 5}));
  EXPECT_EQ(waits_c, (std::vector<long>{5, 10, 20, 40, 80}));
}

// A dial the host has not answered yet is not submitted again by the next run (a busy
// host would only queue it twice); its answer, when it comes between runs, is taken at
// once and the peer served. A dial unanswered for a minute counts as lost.
TEST(PeerRound, ADialInFlightIsNotRepeatedAndItsLateAnswerIsTakenBetweenRuns) {
  Script s;
  s.silent = {kB};
  s.time_passes = true;
  PeerRound round;
  round.set_targets({{kB, {"ops"}}});
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.dialled, std::vector<std::string>{kB});
  EXPECT_TRUE(round.dialing());
  for (int i = 0; i < 3; ++i) {
    s.now_ms += 1000;
    const auto before = s.now_ms;
    ASSERT_EQ(s.run(round), std::nullopt);
    EXPECT_TRUE(s.dialled.empty());
    EXPECT_EQ(s.now_ms, before);  // nothing of this run to wait for
  }

  s.events.push_back(NetPresenceEvent{0, "connected", 7, kB, std::nullopt, {}});
  s.served.clear();
  ASSERT_EQ(round.take_events(s, s, s), std::nullopt);
  EXPECT_EQ(s.served, std::vector<std::string>{kB + "/ops"});
  EXPECT_FALSE(round.dialing());
  EXPECT_EQ(round.connected_ids(), std::vector<std::string>{kB});

  // A lost dial: dialled again once it has been unanswered for the in-flight bound.
  s.events.push_back(NetPresenceEvent{0, "disconnected", 7, kB, std::nullopt, {}});
  ASSERT_EQ(s.run(round), std::nullopt);
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.dialled, std::vector<std::string>{kB});
  s.now_ms += std::chrono::milliseconds(PeerRound::kDialInFlight).count() - 13'000;
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_TRUE(s.dialled.empty());
  s.now_ms += 1000;
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.dialled, std::vector<std::string>{kB});
}

// A peer that dialled us between runs (a new member announcing itself) is served as
// soon as its connection is taken, not at the next period.
TEST(PeerRound, AConnectionAPeerMadeIsServedWhenTakenBetweenRuns) {
  Script s;
  PeerRound round;
  round.set_targets({{kB, {"ops", "lab"}}, {kC, {"ops"}}});
  s.up = {kC};
  s.silent = {kB};
  ASSERT_EQ(s.run(round), std::nullopt);
  s.served.clear();
  s.events.push_back(NetPresenceEvent{0, "connected", 9, kB, std::nullopt, {}});
  s.events.push_back(NetPresenceEvent{0, "connected", 10, kD, std::nullopt, {}});  // not a target yet
  ASSERT_EQ(round.take_events(s, s, s), std::nullopt);
  EXPECT_EQ(s.served, (std::vector<std::string>{kB + "/ops", kB + "/lab"}));
  EXPECT_EQ(round.connected_ids(), (std::vector<std::string>{kB, kC, kD}));
}

// A connection that ended is never listed, whichever of its two events came first, and
// a peer with two connections stays listed until both ended.
TEST(PeerRound, AnEndedConnectionIsNotListedWhateverOrderItsEventsCameIn) {
  auto ev = [](const char* change, std::uint64_t id, const std::string& peer) {
    return NetPresenceEvent{0, change, id, peer, std::nullopt, {}};
  };
  struct Case {
    const char* name;
    std::vector<NetPresenceEvent> events;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"connected then disconnected", {ev("connected", 5, kB), ev("disconnected", 5, kB)}, {}},
      {"disconnected then connected", {ev("disconnected", 5, kB), ev("connected", 5, kB)}, {}},
      {"the newer of two ended", {ev("connected", 5, kB), ev("connected", 7, kB), ev("disconnected", 7, kB)}, {kB}},
      {"the older of two ended", {ev("connected", 5, kB), ev("connected", 7, kB), ev("disconnected", 5, kB)}, {kB}},
      {"both ended, one before it was announced",
       {ev("connected", 5, kB), ev("disconnected", 7, kB), ev("connected", 7, kB), ev("disconnected", 5, kB)},
       {}},
      {"another peer's end", {ev("connected", 5, kB), ev("disconnected", 6, kC), ev("connected", 6, kC)}, {kB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    PeerRound round;
    round.set_targets({{kB, {"ops"}}, {kC, {"ops"}}});
    for (const auto& e : c.events) s.events.push_back(e);
    ASSERT_EQ(round.take_events(s, s, s), std::nullopt);
    EXPECT_EQ(round.connected_ids(), c.listed);
  }

  // The peer whose connection ended before it was announced is dialled at the next run.
  Script s;
  s.up = {kB};
  s.silent = {kC};
  PeerRound round;
  round.set_targets({{kB, {"ops"}}});
  s.events.push_back(ev("disconnected", 40, kB));
  s.events.push_back(ev("connected", 40, kB));
  ASSERT_EQ(round.take_events(s, s, s), std::nullopt);
  EXPECT_TRUE(round.connected_ids().empty());
  ASSERT_EQ(s.run(round), std::nullopt);
  EXPECT_EQ(s.dialled, std::vector<std::string>{kB});
  EXPECT_EQ(round.connected_ids(), std::vector<std::string>{kB});
}

TEST(PeerRound, TargetsAreTheLiveMembersOfAttachedSubnetsOtherThanThisNode) {
  qel::store::SubnetStore subnets;
  for (const char* n : {"ops", "lab", "off"}) {
    qel::store::SubnetRecord r;
    r.name = n;
    subnets.subnets.push_back(r);
  }
  qel::store::RosterStore roster;
  for (const auto& [subnet, key] : std::vector<std::pair<std::string, std::string>>{
           {"ops", kSelf}, {"ops", kB}, {"lab", kB}, {"ops", kC}, {"off", kD}, {"lab", kD}, {"gone", kC}})
    roster.record_member(subnet, key, "", "", std::nullopt, "1", 1);
  roster.tombstone("lab", kD, "2");
  const auto t = pump_targets(subnets, qel::store::subnet_detachments::from_names({"off"}), roster, kSelf);
  const std::map<std::string, std::vector<std::string>> want = {{kB, {"ops", "lab"}}, {kC, {"ops"}}};
  EXPECT_EQ(t, want);
  // Read from a damaged attachment file: no subnet is served, so none detached is undone.
  EXPECT_TRUE(pump_targets(subnets, qel::store::SubnetDetachments{{}, true}, roster, kSelf).empty());
}

TEST(PeerRound, TheRegistryPayloadHoldsTheSubnetsRecordsThePeerMaySee) {
  qel::wire::Instance row;
  row.node = kSelf;
  std::vector<qel::wire::RegistryFeedRecord> advert = {
      {qel::wire::RegistryUpdate{"ops", "alpha", row}},
      {qel::wire::RegistryUpdate{"ops", "hidden", row}},
      {qel::wire::RegistryUpdate{"lab", "beta", row}},
      {qel::wire::NodeLabelUpdate{"ops", kSelf, "box", 3}},
  };
  const auto p = registry_payload(advert, "ops", [](std::string_view e) { return e != "hidden"; });
  EXPECT_EQ(p, advert[0].to_json() + "\n" + advert[3].to_json() + "\n");
  EXPECT_TRUE(registry_payload(advert, "dev", [](std::string_view) { return true; }).empty());
}

}  // namespace peer_round_test
}  // namespace
