// The pairing ceremony between two real endpoints on loopback: the responder holding
// a subnet and the initiator holding a code, each with its own in-memory stores.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/pairing/ceremony.hpp"
#include "net/pairing/totp.hpp"
#include "net/quic/quic.hpp"
#include "store/trust/subnet.hpp"

namespace qel::net::pairing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quic::Connection;
using quic::Endpoint;
using store::RosterEntry;
using store::RosterStore;
using store::SubnetRecord;
using store::SubnetStore;

constexpr std::uint64_t kNow = 1'800'000'015;  // inside step 60'000'000
constexpr std::uint64_t kStep = kNow / 30;

store::Seed seed_of(std::uint8_t fill) {
  store::Seed s{};
  s.fill(fill);
  return s;
}

SubnetRecord subnet(std::string name, std::uint8_t seed, std::uint64_t epoch,
                    std::optional<std::uint8_t> admin = std::nullopt, std::optional<store::Mode> mode = std::nullopt) {
  SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = store::subnet::seed_hex(seed_of(seed));
  r.epoch = epoch;
  if (admin) r.admin_seed_hex = store::subnet::seed_hex(seed_of(*admin));
  r.mode = mode;
  r.created = "1";
  return r;
}

quic::BindConfig loopback(const proto::identity::KeyPair& key) {
  return {.key = key, .alpns = {"qel-core/pair/0"}, .bind_addrs = {"127.0.0.1:0"}, .discovery = false};
}

// One side: a key, its endpoint and its stores.
struct Side {
  proto::identity::KeyPair key = proto::identity::generate_keypair();
  Endpoint ep = *Endpoint::bind(loopback(key));
  SubnetStore subnets;
  RosterStore roster;
  std::string hex() const { return proto::identity::to_hex(key.public_key()); }
};

struct Outcome {
  qel::Result<PairedJoiner, PairingError> responder = std::unexpected(PairingError::io("not run"));
  qel::Result<Joined, PairingError> initiator = std::unexpected(PairingError::io("not run"));
};

class Ceremony : public ::testing::Test {
 protected:
  // The joiner dials the member and both run their side; the member's clock is
  // `member_now`, the joiner's `joiner_now`.
  Outcome pair(const std::string& name, const std::string& code, std::uint64_t member_now = kNow,
           std::uint64_t joiner_now = kNow, std::uint64_t back = 0, std::optional<Intro> intro = std::nullopt) {
    Outcome run;
    auto accepted = std::async(std::launch::async, [&] { return member_.ep.accept(Clock::now() + 10s); });
    auto conn = joiner_.ep.connect(member_.ep.id(), member_.ep.local_addrs(), "qel-core/pair/0", Clock::now() + 10s);
    auto in = accepted.get();
    EXPECT_TRUE(conn && in);
    if (!conn || !in) return run;
    auto responder = std::async(std::launch::async, [&] {
      return run_responder(*in, member_.key.public_key(), member_.subnets, member_.roster, *gate_, member_now,
                           Clock::now() + 10s);
    });
    run.initiator = run_initiator(*conn, joiner_.key.public_key(), name, code, joiner_now, back, intro,
                                  joiner_.subnets, joiner_.roster, Clock::now() + 10s);
    run.responder = responder.get();
    return run;
  }
  std::string member_code(std::uint8_t seed, std::uint64_t step = kStep) {
    return totp::code_for_step(seed_of(seed), step);
  }

  Side member_, joiner_;
  std::unique_ptr<proto::gate::CeremonyGate> gate_ = std::make_unique<proto::gate::CeremonyGate>();
};

TEST_F(Ceremony, TheMemberCodeHandsOverTheSubnetAndRoster) {
  member_.subnets.subnets = {subnet("lab", 0x11, 4, std::nullopt, store::Mode::Closed)};
  member_.roster.members = {RosterEntry{member_.hex(), "lab", "m", "mid", std::nullopt, "10", 3},
                            RosterEntry{std::string(64, 'c'), "ops", "other", "", std::nullopt, "10", 1}};
  member_.roster.tombstone("lab", std::string(64, 'd'), "20", 3);
  member_.roster.tombstone("lab", std::string(64, 'e'), "21");

  auto run = pair("lab", member_code(0x11), kNow, kNow, 0, Intro{"bench", "mid-b"});
  ASSERT_TRUE(run.initiator) << run.initiator.error().display();
  ASSERT_TRUE(run.responder) << run.responder.error().display();
  EXPECT_EQ(*run.responder, (PairedJoiner{"lab", Intro{"bench", "mid-b"}, joiner_.hex()}));

  ASSERT_EQ(joiner_.subnets.subnets.size(), 1u);
  const auto& rec = joiner_.subnets.subnets[0];
  EXPECT_EQ(rec.name, "lab");
  EXPECT_EQ(rec.seed(), seed_of(0x11));
  EXPECT_EQ(rec.epoch, 4u);
  EXPECT_EQ(rec.mode, store::Mode::Closed);
  EXPECT_FALSE(rec.admin_seed_hex);
  EXPECT_FALSE(rec.prev_seed_hex);
  EXPECT_EQ(run.initiator->seed.mode, store::Mode::Closed);
  // Only the subnet's rows and tombstones come over.
  ASSERT_EQ(joiner_.roster.members.size(), 1u);
  EXPECT_EQ(joiner_.roster.members[0].pubkey_hex, member_.hex());
  EXPECT_EQ(joiner_.roster.members[0].subnet, "lab");
  // Each removal as it was made: one that the member holds without its epoch is judged
  // by the seed the joiner took.
  EXPECT_EQ(joiner_.roster.tombstones, (std::vector<store::Tombstone>{{std::string(64, 'd'), "lab", "20", 3},
                                                                      {std::string(64, 'e'), "lab", "21", 0, 4}}));
  EXPECT_EQ(gate_->entry("lab", "127.0.0.1")->failures, 0u);
}

// A subnet of several hundred members: the handed-over roster outgrows one frame. The
// join still succeeds, with the member's own row, the tombstones and the newest rows.
TEST_F(Ceremony, ARosterTooBigForOneFrameStillHandsOverTheNewestRows) {
  member_.subnets.subnets = {subnet("lab", 0x11, 4)};
  const auto address = proto::json::parse_value(R"({"id":"x","addrs":[{"Ip":"10.0.0.1:4433"}]})");
  ASSERT_TRUE(address);
  member_.roster.members.push_back(RosterEntry{member_.hex(), "lab", "m", "mid", *address, "5", 3});
  for (int i = 0; i < 600; ++i)
    member_.roster.members.push_back(RosterEntry{std::string(60, 'a') + std::to_string(1000 + i), "lab",
                                                 "node-" + std::to_string(i), "machine-" + std::to_string(i), *address,
                                                 std::to_string(1000 + i), 1});
  member_.roster.tombstone("lab", std::string(64, 'd'), "20");

  auto run = pair("lab", member_code(0x11));
  ASSERT_TRUE(run.initiator) << run.initiator.error().display();
  ASSERT_TRUE(run.responder) << run.responder.error().display();
  std::set<std::string> got;
  for (const auto& m : joiner_.roster.members) got.insert(m.pubkey_hex);
  EXPECT_GT(got.size(), 100u);
  EXPECT_LT(got.size(), 601u);
  EXPECT_TRUE(got.count(member_.hex()));
  EXPECT_TRUE(got.count(std::string(60, 'a') + "1599"));
  EXPECT_FALSE(got.count(std::string(60, 'a') + "1000"));
  EXPECT_TRUE(joiner_.roster.is_tombstoned("lab", std::string(64, 'd')));
}

// The joiner's answer comes only once the member has settled the ceremony: a slow
// settling holds it back, and a second join straight after finds the gate open.
TEST_F(Ceremony, TheJoinerReturnsOnlyOnceTheMemberHasSettled) {
  member_.subnets.subnets = {subnet("lab", 0x11, 1)};
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> settled{false};
    auto accepted = std::async(std::launch::async, [&] { return member_.ep.accept(Clock::now() + 10s); });
    auto conn = joiner_.ep.connect(member_.ep.id(), member_.ep.local_addrs(), "qel-core/pair/0", Clock::now() + 10s);
    auto in = accepted.get();
    ASSERT_TRUE(conn && in);
    auto responder = std::async(std::launch::async, [&] {
      return run_responder(*in, member_.key.public_key(), member_.subnets, member_.roster, *gate_, kNow,
                           Clock::now() + 10s, [&](const PairedJoiner* j) {
                             std::this_thread::sleep_for(200ms);
                             settled = j != nullptr;
                           });
    });
    auto joined = run_initiator(*conn, joiner_.key.public_key(), "lab", member_code(0x11), kNow, 0, std::nullopt,
                                joiner_.subnets, joiner_.roster, Clock::now() + 10s);
    ASSERT_TRUE(joined) << round << ": " << joined.error().display();
    EXPECT_TRUE(settled) << round << ": the joiner was answered before the member settled";
    ASSERT_TRUE(responder.get()) << round;
  }
  EXPECT_EQ(gate_->entry("lab", "127.0.0.1")->failures, 0u);
}

TEST_F(Ceremony, TheAdminCodeIsAcceptedAndEitherCodeCarriesTheAdminSeed) {
  member_.subnets.subnets = {subnet("lab", 0x11, 1, 0x99)};
  for (auto code : {member_code(0x99), member_code(0x11)}) {
    joiner_.subnets = {};
    auto run = pair("lab", code);
    ASSERT_TRUE(run.initiator) << run.initiator.error().display();
    ASSERT_TRUE(run.responder);
    EXPECT_EQ(joiner_.subnets.subnets.at(0).admin_seed(), seed_of(0x99));
  }
}

TEST_F(Ceremony, RefusalsReachTheJoinerWithTheirTexts) {
  member_.subnets.subnets = {subnet("lab", 0x11, 1)};
  struct Case {
    std::string name, code;
    std::uint64_t joiner_now;
    std::string joiner_text, member_text;
  };
  const std::string confirm = "key confirmation failed — pairing aborted";
  const Case cases[] = {
      {"nosuch", "123456", kNow, "pairing rejected: unknown subnet nosuch", "pairing rejected: unknown subnet nosuch"},
      // One step either way is the same window; two steps are not.
      {"lab", member_code(0x11, kStep + 1), kNow + 30, "", ""},
      {"lab", member_code(0x11, kStep - 1), kNow - 30, "", ""},
      {"lab", member_code(0x11, kStep + 2), kNow + 60, "pairing rejected: TOTP step outside the ±1 window",
       "pairing rejected: TOTP step outside the ±1 window"},
  };
  for (const auto& c : cases) {
    joiner_.subnets = {};
    gate_ = std::make_unique<proto::gate::CeremonyGate>();
    auto run = pair(c.name, c.code, kNow, c.joiner_now);
    if (c.joiner_text.empty()) {
      EXPECT_TRUE(run.initiator) << c.joiner_now << ": " << run.initiator.error().display();
      continue;
    }
    ASSERT_FALSE(run.initiator);
    EXPECT_EQ(run.initiator.error().display(), c.joiner_text);
    ASSERT_FALSE(run.responder);
    EXPECT_EQ(run.responder.error().display(), c.member_text);
    EXPECT_TRUE(joiner_.subnets.subnets.empty());
  }
  // The unknown subnet never touched the gate.
  EXPECT_FALSE(gate_->entry("nosuch", "127.0.0.1"));
}

// A key removed under the subnet's current seed is refused before any code is tried:
// the machine still holds that seed and computes its codes. The refusal says the way
// back; once the seed is newer than the removal, the same key pairs.
TEST_F(Ceremony, AKeyRemovedUnderTheCurrentSeedIsRefusedWithTheWayBack) {
  struct Case {
    const char* what;
    std::uint64_t removed_at, current;  // seed epochs
    bool refused;
    std::uint64_t arrived_at = 0;  // for one whose epoch is not known
  };
  const Case cases[] = {
      {"removed under the current seed", 4, 4, true},
      {"removed under a seed the subnet has since rotated", 3, 4, false},
      {"removed where the epoch was not known", 0, 4, true},
      {"come without its epoch while the current seed was held", 0, 4, true, 4},
      {"come without its epoch under a seed since rotated: it may have been made under this one", 0, 4, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    member_.subnets.subnets = {subnet("lab", 0x11, c.current)};
    member_.roster = {};
    member_.roster.tombstone("lab", joiner_.hex(), "20", c.removed_at);
    member_.roster.tombstones.back().arrival_epoch = c.arrived_at;
    joiner_.subnets = {};
    joiner_.roster = {};
    gate_ = std::make_unique<proto::gate::CeremonyGate>();
    auto run = pair("lab", member_code(0x11));
    if (!c.refused) {
      EXPECT_TRUE(run.initiator) << run.initiator.error().display();
      continue;
    }
    ASSERT_FALSE(run.initiator);
    ASSERT_FALSE(run.responder);
    EXPECT_EQ(run.initiator.error().kind, PairingError::Kind::Revoked);
    const auto said = run.initiator.error().display();
    // A removal whose epoch the member has not heard may be lifted by a member's next
    // word, so a try again is worth it; one under the seed it holds waits for a rotation.
    const bool undated = c.removed_at == 0;
    std::vector<std::string> ways = {"the member that answered holds this node revoked from subnet 'lab' under seed "
                                     "epoch 4",
                                     "try again shortly", "--force-rotate-seed", "the close of its window",
                                     "the code a member shows"};
    ways.push_back(undated ? "by a removal it heard without the seed epoch it was made under"
                           : "still on the old seed: try again shortly");
    for (const auto& way : ways) EXPECT_NE(said.find(way), std::string::npos) << way << " in: " << said;
    if (undated) {
      EXPECT_EQ(said.find("still on the old seed"), std::string::npos) << said;
    }
    // The member's own account names the node it refused, not itself.
    const auto logged = run.responder.error().display();
    const std::vector<std::string> told =
        undated ? std::vector<std::string>{"pairing refused: node " + joiner_.hex() +
                                           " is revoked from subnet 'lab' here by a removal heard without the seed "
                                           "epoch it was made under"}
                : std::vector<std::string>{"pairing refused: node " + joiner_.hex() +
                                               " is revoked from subnet 'lab' here under seed epoch 4, the one held "
                                               "here now",
                                           "`qel subnet revoke " + joiner_.hex() + " --force-rotate-seed` on a member"};
    for (const auto& way : told) EXPECT_NE(logged.find(way), std::string::npos) << way << " in: " << logged;
    EXPECT_EQ(logged.find("this node"), std::string::npos) << logged;
    EXPECT_TRUE(joiner_.subnets.subnets.empty());
    EXPECT_FALSE(gate_->entry("lab", "127.0.0.1"));  // no code was tried
  }
}

TEST_F(Ceremony, AWrongCodeFailsBothSidesAndBacksTheSubnetOff) {
  member_.subnets.subnets = {subnet("lab", 0x11, 1)};
  auto wrong = member_code(0x11) == "000000" ? std::string("000001") : std::string("000000");
  auto run = pair("lab", wrong);
  ASSERT_FALSE(run.initiator);
  EXPECT_EQ(run.initiator.error().display(), "key confirmation failed — pairing aborted");
  ASSERT_FALSE(run.responder);
  EXPECT_EQ(run.responder.error().display(), "key confirmation failed — pairing aborted");
  EXPECT_TRUE(joiner_.subnets.subnets.empty());
  EXPECT_TRUE(joiner_.roster.members.empty());

  // The next ceremony within the back-off is refused with the wait the gate names.
  auto again = pair("lab", member_code(0x11), kNow);
  ASSERT_FALSE(again.initiator);
  EXPECT_EQ(again.initiator.error().kind, PairingError::Kind::Refused);
  ASSERT_TRUE(again.initiator.error().retry_secs);
  EXPECT_EQ(*again.initiator.error().retry_secs, 1u);
  EXPECT_EQ(again.initiator.error().display(), "pairing refused: pairing rate-limited — retry in 1s");
}

TEST_F(Ceremony, AStrangersWrongCodesDoNotHoldBackAJoinerWithTheRightOne) {
  member_.subnets.subnets = {subnet("lab", 0x11, 1)};
  auto wrong = member_code(0x11) == "000000" ? std::string("000001") : std::string("000000");
  // The stranger dials from another address of its own.
  Side stranger;
  stranger.ep = *Endpoint::bind({.key = stranger.key, .alpns = {"qel-core/pair/0"},
                                 .bind_addrs = {"127.0.0.2:0"}, .discovery = false});
  auto attempt = [&](Side& who, const std::string& code, std::uint64_t now) {
    auto accepted = std::async(std::launch::async, [&] { return member_.ep.accept(Clock::now() + 10s); });
    auto conn = who.ep.connect(member_.ep.id(), member_.ep.local_addrs(), "qel-core/pair/0", Clock::now() + 10s);
    auto in = accepted.get();
    EXPECT_TRUE(conn && in);
    if (!conn || !in) return std::string("no connection");
    auto responder = std::async(std::launch::async, [&] {
      return run_responder(*in, member_.key.public_key(), member_.subnets, member_.roster, *gate_, now,
                           Clock::now() + 10s);
    });
    auto r = run_initiator(*conn, who.key.public_key(), "lab", code, now, 0, std::nullopt, who.subnets, who.roster,
                           Clock::now() + 10s);
    (void)responder.get();
    return r ? std::string("joined") : r.error().display();
  };
  // Eight wrong codes, each once the stranger's wait is over.
  std::uint64_t now = kNow;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(attempt(stranger, wrong, now), "key confirmation failed — pairing aborted") << i;
    now += std::uint64_t{1} << i;
  }
  EXPECT_EQ(attempt(stranger, member_code(0x11), kNow + 1),
            "pairing refused: pairing rate-limited — retry in " + std::to_string(now - kNow - 1) + "s");
  EXPECT_EQ(gate_->entry("lab", "127.0.0.2")->failures, 8u);
  // The joiner with the right code is let in at once.
  EXPECT_EQ(attempt(joiner_, member_code(0x11), kNow + 1), "joined");
  EXPECT_EQ(joiner_.subnets.subnets.size(), 1u);
  EXPECT_TRUE(stranger.subnets.subnets.empty());
}

TEST_F(Ceremony, AMalformedStoredSeedAbortsTheCeremony) {
  auto bad = subnet("lab", 0x11, 1);
  bad.seed_hex = "zz";
  member_.subnets.subnets = {bad};
  auto run = pair("lab", "123456");
  ASSERT_FALSE(run.responder);
  EXPECT_EQ(run.responder.error().display(), "pairing wire protocol error: stored seed is malformed");
  ASSERT_FALSE(run.initiator);
  EXPECT_EQ(run.initiator.error().display(), "key confirmation failed — pairing aborted");
  EXPECT_EQ(gate_->entry("lab", "127.0.0.1")->failures, 1u);
}

TEST_F(Ceremony, AJoinerHoldingTheNameKeepsItsRecordAndRefusesAnotherSeed) {
  member_.subnets.subnets = {subnet("lab", 0x11, 5)};
  member_.roster.members = {RosterEntry{member_.hex(), "lab", "m", "", std::nullopt, "10", 3}};

  // The same seed: the record stays as it was, the roster is merged.
  auto same = subnet("lab", 0x11, 2);
  joiner_.subnets.subnets = {same};
  auto run = pair("lab", member_code(0x11));
  ASSERT_TRUE(run.initiator) << run.initiator.error().display();
  EXPECT_EQ(joiner_.subnets.subnets, std::vector<SubnetRecord>{same});
  EXPECT_EQ(joiner_.roster.members.size(), 1u);

  // Another subnet of that name: refused, and neither store changes.
  auto other = subnet("lab", 0x22, 9);
  joiner_.subnets.subnets = {other};
  joiner_.roster = {};
  run = pair("lab", member_code(0x11));
  ASSERT_FALSE(run.initiator);
  EXPECT_EQ(run.initiator.error().display(),
            "pairing wire protocol error: seed store: subnet already exists: lab");
  EXPECT_EQ(joiner_.subnets.subnets, std::vector<SubnetRecord>{other});
  EXPECT_TRUE(joiner_.roster.members.empty());
}

TEST_F(Ceremony, TheJoinersStepGoesBackButNeverBelowZero) {
  EXPECT_EQ(joiner_step(kNow, 0), kStep);
  EXPECT_EQ(joiner_step(kNow, 1), kStep - 1);
  EXPECT_EQ(joiner_step(29, 1), 0u);
  EXPECT_EQ(joiner_step(0, 0), 0u);

  // A code read in the step before: refused at step back 0, accepted at step back 1.
  member_.subnets.subnets = {subnet("lab", 0x11, 1)};
  auto old = member_code(0x11, kStep - 1);
  if (old == member_code(0x11)) GTEST_SKIP() << "both steps share a code";
  EXPECT_FALSE(pair("lab", old).initiator);
  gate_ = std::make_unique<proto::gate::CeremonyGate>();
  auto run = pair("lab", old, kNow, kNow, 1);
  EXPECT_TRUE(run.initiator) << run.initiator.error().display();
}

TEST_F(Ceremony, AResponderWaitsNoLongerThanItsDeadline) {
  member_.subnets.subnets = {subnet("lab", 0x11, 1)};
  auto accepted = std::async(std::launch::async, [&] { return member_.ep.accept(Clock::now() + 10s); });
  auto conn = joiner_.ep.connect(member_.ep.id(), member_.ep.local_addrs(), "qel-core/pair/0", Clock::now() + 10s);
  auto in = accepted.get();
  ASSERT_TRUE(conn && in);
  // The joiner opens its stream and says nothing more.
  auto bi = conn->open_bi(Clock::now() + 5s);
  ASSERT_TRUE(bi);
  ASSERT_TRUE(pairing_wire::write_frame(bi->send, pairing_wire::encode_hello("lab", kStep, std::nullopt),
                                        Clock::now() + 5s));
  auto deadline = Clock::now() + 300ms;
  auto r = run_responder(*in, member_.key.public_key(), member_.subnets, member_.roster, *gate_, kNow, deadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PairingError::Kind::Io);
  EXPECT_EQ(gate_->entry("lab", "127.0.0.1")->failures, 1u);
}

TEST_F(Ceremony, AFrameOutOfTurnIsAProtocolErrorWithoutAbort) {
  member_.subnets.subnets = {subnet("lab", 0x11, 1)};
  auto accepted = std::async(std::launch::async, [&] { return member_.ep.accept(Clock::now() + 10s); });
  auto conn = joiner_.ep.connect(member_.ep.id(), member_.ep.local_addrs(), "qel-core/pair/0", Clock::now() + 10s);
  auto in = accepted.get();
  ASSERT_TRUE(conn && in);
  auto bi = conn->open_bi(Clock::now() + 5s);
  ASSERT_TRUE(bi);
  auto soon = [] { return Clock::now() + 5s; };
  ASSERT_TRUE(pairing_wire::write_frame(bi->send, pairing_wire::encode_hello("lab", kStep, std::nullopt), soon()));
  ASSERT_TRUE(pairing_wire::write_frame(bi->send, pairing_wire::encode_confirm(Tag{}), soon()));
  auto r = run_responder(*in, member_.key.public_key(), member_.subnets, member_.roster, *gate_, kNow, soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "pairing wire protocol error: expected Spake1, got Confirm");
  // After Announce the member sent nothing more: the stream ends without an Abort.
  auto announce = pairing_wire::read_frame(bi->recv, soon());
  ASSERT_TRUE(announce);
  EXPECT_TRUE(std::holds_alternative<pairing_wire::Announce>(*announce));
  in->close(0, "");
  EXPECT_FALSE(pairing_wire::read_frame(bi->recv, soon()));
}

}  // namespace
}  // namespace qel::net::pairing
