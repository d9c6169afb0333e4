// The pairing host over real loopback endpoints and a temporary state home: the route
// of incoming pairing connections (one ceremony node-wide, its time limit, detached
// subnets, the linger) against joiners run here, and the joiner's operations against a
// member run here. Bounds are shortened; the ceremony clock is the system clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "daemon/nethost/pair_host.hpp"
#include "net/pairing/ceremony.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "platform/clock.hpp"
#include "platform/host.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace ph = qel::daemon::pairhost;
namespace pairing = qel::net::pairing;
namespace quic = qel::net::quic;
namespace ep = qel::net::endpoint;
using Clock = std::chrono::steady_clock;
using qel::store::SubnetRecord;

qel::store::Seed pair_seed_of(std::uint8_t fill) {
  qel::store::Seed s{};
  s.fill(fill);
  return s;
}

SubnetRecord subnet(std::string name, std::uint8_t seed) {
  SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = qel::store::subnet::seed_hex(pair_seed_of(seed));
  r.epoch = 1;
  r.created = "1";
  return r;
}

std::string code_of(std::uint8_t seed, std::int64_t steps = 0) {
  auto step = static_cast<std::int64_t>(qel::platform::clock::now_secs() / 30) + steps;
  return qel::net::totp::code_for_step(pair_seed_of(seed), static_cast<std::uint64_t>(step));
}

quic::Endpoint bind(const qel::proto::identity::KeyPair& key) {
  return *quic::Endpoint::bind({.key = key, .alpns = {"qel-core/pair/0"}, .bind_addrs = {"127.0.0.1:0"},
                                .discovery = false});
}

ep::PeerAddr pair_addr_of(const quic::Endpoint& e) {
  ep::PeerAddr a;
  a.id = e.id();
  for (auto& s : e.local_addrs()) a.addrs.push_back(ep::PeerAddr::Ip{s});
  return a;
}

class PairHostTest : public ::testing::Test {
 protected:
  void SetUp() override { qel::net::ntp::reset_state(); }
  void TearDown() override { qel::net::ntp::reset_state(); }

  qel::test::TempHome home_;
  qel::test::ScopedEnv ntp_{"QEL_NTP_SERVER", "off"};
  // The ceremony bound is the window a test has to see a stalled ceremony running: wide
  // enough for a loaded machine.
  ph::PairBounds bounds_{
      .ceremony = 5000ms, .linger = 1000ms, .waiting = 2, .rendezvous = 1000ms, .attempt_pause = 100ms};
};

// ---- the member side: the route ----

class RouteTest : public PairHostTest {
 protected:
  void SetUp() override {
    PairHostTest::SetUp();
    member_ = std::make_unique<ph::PairHost>(key_, bounds_);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ep_.accept(Clock::now() + 200ms);
        if (!c && c.error().kind == quic::Error::Kind::Closed) break;
        if (c)
          routes_.emplace_back([this, conn = *c]() mutable {
            member_->route(std::move(conn));
            ++routes_ended_;
          });
      }
    });
  }
  void TearDown() override {
    ep_.close();
    accept_.join();
    for (auto& t : routes_) t.join();
    PairHostTest::TearDown();
  }
  quic::Connection dial(quic::Endpoint& from) {
    auto c = from.connect(ep_.id(), ep_.local_addrs(), "qel-core/pair/0", Clock::now() + 10s);
    EXPECT_TRUE(c) << c.error().text;
    return *c;
  }
  // A joiner run here with stores of its own.
  qel::Result<pairing::Joined, pairing::PairingError> join(const std::string& name, const std::string& code) {
    auto conn = dial(joiner_ep_);
    return join_on(conn, name, code);
  }
  qel::Result<pairing::Joined, pairing::PairingError> join_on(quic::Connection& conn, const std::string& name,
                                                              const std::string& code) {
    qel::store::SubnetStore s;
    qel::store::RosterStore r;
    return pairing::run_initiator(conn, joiner_.public_key(), name, code, qel::platform::clock::now_secs(), 0,
                                  std::nullopt, s, r, Clock::now() + 10s);
  }
  // The close a connection got from the member is its refusal as busy.
  static void expect_busy(const std::optional<quic::CloseInfo>& closed) {
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->cause, quic::CloseInfo::Cause::PeerApplication);
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(closed->reason, "pairing busy");
  }

  qel::proto::identity::KeyPair key_ = qel::proto::identity::generate_keypair();
  qel::proto::identity::KeyPair joiner_ = qel::proto::identity::generate_keypair();
  quic::Endpoint ep_ = bind(key_);
  quic::Endpoint joiner_ep_ = bind(joiner_);
  std::unique_ptr<ph::PairHost> member_;
  std::atomic<int> routes_ended_{0};
  std::thread accept_;
  std::vector<std::jthread> routes_;
};

TEST_F(RouteTest, OneCeremonyAtATimeEachEndingWithinItsLimit) {
  ASSERT_TRUE(qel::store::subnet::save_store({{subnet("lab", 0x11)}}));
  ::testing::internal::CaptureStderr();

  // A joiner that opens its stream and says nothing holds the ceremony...
  auto staller_key = qel::proto::identity::generate_keypair();
  auto staller_ep = bind(staller_key);
  auto staller = dial(staller_ep);
  auto bi = staller.open_bi(Clock::now() + 5s);
  ASSERT_TRUE(bi);
  ASSERT_TRUE(bi->send.write_all(std::string_view("\0", 1), Clock::now() + 5s));
  ASSERT_TRUE(qel::test::wait_until([&] { return member_->ceremony_running(); }, 10s));

  // ...so a joiner asking for a second one is closed at once as busy.
  auto second = dial(joiner_ep_);
  EXPECT_FALSE(join_on(second, "lab", code_of(0x11)));
  expect_busy(second.closed(Clock::now() + 10s));

  // The stalled ceremony runs out; the next joiner is served and recorded.
  ASSERT_TRUE(qel::test::wait_until([&] { return !member_->ceremony_running(); }, 20s));
  auto ok = join("lab", code_of(0x11));
  ASSERT_TRUE(ok) << ok.error().display();
  auto joiner_hex = qel::proto::identity::to_hex(joiner_.public_key());
  ASSERT_TRUE(qel::test::wait_until(
      [&] { return qel::store::roster::load().find_member("lab", joiner_hex) != nullptr; }, 10s));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PAIRING_TIMEOUT: ceremony exceeded 5s\n"), std::string::npos) << err;
  EXPECT_NE(err.find("PAIRED: joiner " + joiner_hex + " recorded in subnet 'lab'\n"), std::string::npos) << err;

  // The member's own row went in with the joiner's, and the joiner's address was kept.
  auto roster = qel::store::roster::load();
  EXPECT_TRUE(roster.find_member("lab", qel::proto::identity::to_hex(key_.public_key())));
  EXPECT_EQ(roster.find_member("lab", joiner_hex)->lease_epoch, 0u);
}

// A joiner that could not keep its join says so in its close, and the member takes back
// what it recorded of it: the row it held before, or none. One that closes as usual stays.
TEST_F(RouteTest, AJoinTheJoinerDidNotKeepIsTakenBackHere) {
  ASSERT_TRUE(qel::store::subnet::save_store({{subnet("lab", 0x11)}}));
  const auto joiner_hex = qel::proto::identity::to_hex(joiner_.public_key());
  struct Case {
    const char* name;
    std::optional<std::string> held_label;  // the joiner's row before the join, if any
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{"first join, not kept", std::nullopt, false},
                                         {"join again, not kept", std::string("old"), false},
                                         {"first join, kept", std::nullopt, true}}) {
    qel::store::RosterStore start;
    if (c.held_label) start.record_member("lab", joiner_hex, *c.held_label, "", std::nullopt, "1", 0);
    ASSERT_TRUE(qel::store::roster::save(start));
    ::testing::internal::CaptureStderr();
    const int ended = routes_ended_;
    auto conn = dial(joiner_ep_);
    auto ok = join_on(conn, "lab", code_of(0x11));
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().display();
    // Recorded before the joiner's last answer went out.
    ASSERT_NE(qel::store::roster::load().find_member("lab", joiner_hex), nullptr) << c.name;
    if (c.kept)
      conn.close(0, "");
    else
      conn.close(ph::kJoinNotKeptClose, "join not kept: roster save: full");
    const bool ended_here = qel::test::wait_until([&] { return routes_ended_ > ended; }, 20s);
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended_here) << c.name;
    const auto* row = qel::store::roster::load().find_member("lab", joiner_hex);
    if (c.kept || c.held_label) {
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_EQ(row->label, c.kept ? "" : *c.held_label) << c.name;
    } else {
      EXPECT_EQ(row, nullptr) << c.name;
    }
    const auto not_kept = "PAIRING_NOT_KEPT: joiner " + joiner_hex +
                          " could not keep its join of subnet 'lab' (join not kept: roster save: full), so what was "
                          "recorded of it here is taken back";
    EXPECT_NE(err.find("PAIRED: joiner " + joiner_hex + " recorded in subnet 'lab'\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(not_kept) != std::string::npos, !c.kept) << c.name << "\n" << err;
  }
}

TEST_F(RouteTest, ADetachedSubnetIsNotOfferedAndAJoinerThatLingersIsLetGo) {
  ASSERT_TRUE(qel::store::subnet::save_store({{subnet("lab", 0x11), subnet("ops", 0x12)}}));
  ASSERT_TRUE(qel::store::subnet_detachments::save(qel::store::subnet_detachments::from_names({"lab"})));
  ::testing::internal::CaptureStderr();
  auto refused = join("lab", code_of(0x11));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "pairing rejected: unknown subnet lab");

  // A completed ceremony whose joiner keeps the connection open: the route still ends.
  auto before = routes_.size();
  auto conn = dial(joiner_ep_);
  auto ok = join_on(conn, "ops", code_of(0x12));
  ASSERT_TRUE(ok) << ok.error().display();
  // The member closes the connection once its linger is over.
  auto closed = conn.closed(Clock::now() + 20s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->cause, quic::CloseInfo::Cause::PeerApplication) << closed->text;
  EXPECT_GT(routes_.size(), before);
  (void)::testing::internal::GetCapturedStderr();
  // The detached subnet stays in the store.
  EXPECT_TRUE(qel::store::subnet::find_record(qel::store::subnet::load_store(), "lab"));
}

// A member shut out of a subnet admits nobody to it, however soon after the removal the
// joiner comes (before the meet endpoint it showed is closed): the seed it holds there is
// one the members have left. Its other subnets still admit.
TEST_F(RouteTest, ASubnetThisNodeWasShutOutOfAdmitsNobody) {
  ASSERT_TRUE(qel::store::subnet::save_store({{subnet("lab", 0x11), subnet("ops", 0x12)}}));
  qel::store::RosterStore shut;
  shut.tombstones.push_back(
      qel::store::Tombstone{.pubkey_hex = qel::proto::identity::to_hex(key_.public_key()), .subnet = "lab", .stamp = "1"});
  ASSERT_TRUE(qel::store::roster::save(shut));
  ::testing::internal::CaptureStderr();
  auto refused = join("lab", code_of(0x11));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "pairing rejected: unknown subnet lab");
  auto ok = join("ops", code_of(0x12));
  EXPECT_TRUE(ok) << ok.error().display();
  (void)::testing::internal::GetCapturedStderr();
}

// A joiner dials each of the member's addresses at once and goes on with the first
// through: the others it drops never ask for a ceremony, and hold none meanwhile.
TEST_F(RouteTest, AConnectionThatNeverAsksHoldsNoCeremonyAndFewWaitAtOnce) {
  ASSERT_TRUE(qel::store::subnet::save_store({{subnet("lab", 0x11)}}));
  ::testing::internal::CaptureStderr();
  auto other = bind(qel::proto::identity::generate_keypair());
  auto dropped = dial(other);
  ASSERT_TRUE(qel::test::wait_until([&] { return member_->waiting_to_ask() == 1; }, 10s));
  auto ok = join("lab", code_of(0x11));
  ASSERT_TRUE(ok) << ok.error().display();
  dropped.close(0, "");
  ASSERT_TRUE(qel::test::wait_until([&] { return member_->waiting_to_ask() == 0; }, 10s));

  // Past the few that may wait at once, a connection is turned away as busy.
  auto idle = dial(other);
  auto idle_too = dial(other);
  ASSERT_TRUE(qel::test::wait_until([&] { return member_->waiting_to_ask() == 2; }, 10s));
  auto third = other.connect(ep_.id(), ep_.local_addrs(), "qel-core/pair/0", Clock::now() + 10s);
  if (third)  // the close can come before the dialer's handshake is done
    expect_busy(third->closed(Clock::now() + 10s));
  else
    expect_busy(third.error().peer_close);
  idle.close(0, "");
  idle_too.close(0, "");
  ASSERT_TRUE(qel::test::wait_until([&] { return member_->waiting_to_ask() == 0; }, 10s));
  auto err = ::testing::internal::GetCapturedStderr();
  auto joiner_hex = qel::proto::identity::to_hex(joiner_.public_key());
  EXPECT_NE(err.find("PAIRED: joiner " + joiner_hex + " recorded in subnet 'lab'\n"), std::string::npos) << err;
}

// Connections that open no stream are closed once their short wait to ask is over, long
// before a ceremony's bound, and the line says so: they keep a joiner out that long only.
class IdleRouteTest : public RouteTest {
 protected:
  IdleRouteTest() {
    bounds_.ceremony = 60s;
    bounds_.ask = 1s;
  }
};

TEST_F(IdleRouteTest, AConnectionThatOpensNoStreamIsClosedSoonAndSaidToBeIdle) {
  ASSERT_TRUE(qel::store::subnet::save_store({{subnet("lab", 0x11)}}));
  ::testing::internal::CaptureStderr();
  auto other = bind(qel::proto::identity::generate_keypair());
  std::vector<quic::Connection> idle;
  for (std::size_t i = 0; i < bounds_.waiting; ++i) idle.push_back(dial(other));
  for (auto& c : idle) {
    auto closed = c.closed(Clock::now() + 30s);
    ASSERT_TRUE(closed) << "an idle connection is still open after 30 s";
    EXPECT_EQ(closed->cause, quic::CloseInfo::Cause::PeerApplication) << closed->text;
    EXPECT_EQ(closed->reason, "no pairing stream opened within 1s");
  }
  ASSERT_TRUE(qel::test::wait_until([&] { return member_->waiting_to_ask() == 0; }, 10s));
  auto ok = join("lab", code_of(0x11));
  ASSERT_TRUE(ok) << ok.error().display();
  auto err = ::testing::internal::GetCapturedStderr();
  std::size_t said_idle = 0;
  const std::string line = "PAIRING_IDLE: no pairing stream opened within 1s; connection closed\n";
  for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++said_idle;
  EXPECT_EQ(said_idle, idle.size()) << err;
  EXPECT_EQ(err.find("PAIRING_TIMEOUT"), std::string::npos) << err;
}

// ---- the joiner side ----

class JoinTest : public PairHostTest {
 protected:
  void SetUp() override {
    PairHostTest::SetUp();
    joiner_ = std::make_unique<ph::PairHost>(joiner_key_, bounds_);
    joiner_->attach(joiner_ep_);
  }
  // A member run here: it answers `n` connections from its own stores.
  std::future<std::vector<std::string>> member(int n, std::vector<SubnetRecord> subnets) {
    return std::async(std::launch::async, [this, n, subnets] {
      std::vector<std::string> outcomes;
      qel::store::SubnetStore held{subnets};
      qel::store::RosterStore roster;
      qel::proto::gate::CeremonyGate gate;
      for (int i = 0; i < n; ++i) {
        auto c = member_ep_.accept(Clock::now() + 20s);
        if (!c) break;
        auto r = pairing::run_responder(*c, member_key_.public_key(), held, roster, gate,
                                        qel::platform::clock::now_secs(), Clock::now() + 10s);
        outcomes.push_back(r ? "ok" : r.error().display());
        closes_.push_back(c->closed(Clock::now() + 2s));
      }
      return outcomes;
    });
  }

  qel::proto::identity::KeyPair member_key_ = qel::proto::identity::generate_keypair();
  qel::proto::identity::KeyPair joiner_key_ = qel::proto::identity::generate_keypair();
  quic::Endpoint member_ep_ = bind(member_key_);
  quic::Endpoint joiner_ep_ = bind(joiner_key_);
  std::unique_ptr<ph::PairHost> joiner_;
  // How the joiner closed each connection the member answered; read once it is done.
  std::vector<std::optional<quic::CloseInfo>> closes_;
};

TEST_F(JoinTest, ACodeFromTheStepBeforeIsAcceptedOnTheSecondCeremony) {
  // Both ceremonies must fall in the step the code is taken in: a step that ends during
  // the test makes the code two steps old. Start with at least 10 s of the step left.
  const auto into_step = qel::platform::clock::now_ms() % 30'000;
  if (into_step > 20'000) std::this_thread::sleep_for(std::chrono::milliseconds(30'000 - into_step + 100));
  auto old = code_of(0x11, -1);
  if (old == code_of(0x11)) GTEST_SKIP() << "both steps share a code";
  auto m = member(2, {subnet("lab", 0x11)});
  ::testing::internal::CaptureStderr();
  auto r = joiner_->join("lab", old, pair_addr_of(member_ep_));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.detail, "joined subnet 'lab'");
  EXPECT_NE(err.find("(code had just rotated — accepted against the previous step)\n"), std::string::npos) << err;
  EXPECT_EQ(m.get(), (std::vector<std::string>{"key confirmation failed — pairing aborted", "ok"}));
  EXPECT_TRUE(qel::store::subnet::find_record(qel::store::subnet::load_store(), "lab"));
  // The member that let it in is a row it can dial, as after a first-time success.
  const auto roster = qel::store::roster::load();
  const auto* row = roster.find_member("lab", qel::proto::identity::to_hex(member_key_.public_key()));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->address);
}

// A member in another ceremony closes the connection at once; the close may come before
// or after the joiner's handshake is done, and either way it is the same refusal.
TEST_F(JoinTest, AMemberThatClosesAsBusyIsRateLimitedHoweverEarlyTheClose) {
  constexpr int kJoins = 6;
  auto closer = std::async(std::launch::async, [this] {
    for (int i = 0; i < kJoins; ++i) {
      auto c = member_ep_.accept(Clock::now() + 20s);
      if (!c) return;
      c->close(1, "pairing busy");
    }
  });
  for (int i = 0; i < kJoins; ++i) {
    auto r = joiner_->join("lab", code_of(0x11), pair_addr_of(member_ep_));
    EXPECT_EQ(r, qel::wire::msg::pair_failure(qel::wire::msg::PairFailureClass::RateLimited,
                                              qel::wire::msg::rate_limited_detail(std::nullopt)))
        << r.detail;
  }
  closer.get();
  EXPECT_TRUE(qel::store::subnet::load_store().subnets.empty());
}

TEST_F(JoinTest, AWrongCodeRunsTwoCeremoniesAndChangesNothing) {
  auto wrong = code_of(0x11) == "000000" ? std::string("000001") : std::string("000000");
  auto m = member(2, {subnet("lab", 0x11)});
  auto r = joiner_->join("lab", wrong, pair_addr_of(member_ep_));
  EXPECT_EQ(r, qel::wire::msg::pair_failure(qel::wire::msg::PairFailureClass::WrongCode,
                                            std::string(qel::wire::msg::wrong_code_detail)));
  EXPECT_EQ(m.get().size(), 2u);
  EXPECT_TRUE(qel::store::subnet::load_store().subnets.empty());
  EXPECT_FALSE(std::filesystem::exists(qel::store::perch::roster_path()));
}

TEST_F(JoinTest, ASubnetStoreThatCannotBeWrittenLeavesTheRosterAlone) {
  std::filesystem::create_directories(qel::store::perch::subnet_store_path());  // a directory in its place
  auto m = member(1, {subnet("lab", 0x11)});
  auto r = joiner_->join("lab", code_of(0x11), pair_addr_of(member_ep_));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.class_, "other");
  EXPECT_EQ(r.detail.rfind("seed save: ", 0), 0u) << r.detail;
  EXPECT_EQ(m.get(), std::vector<std::string>{"ok"});
  EXPECT_FALSE(std::filesystem::exists(qel::store::perch::roster_path()));
}

// Members refuse an intro whose label is not UTF-8: the joiner says so itself, in the
// meet as in the join, and asks no member; the same machine named in plain text joins.
TEST_F(JoinTest, ALabelThatIsNotTextIsNamedAsTheCauseBeforeAnyMemberIsAsked) {
  namespace msg = qel::wire::msg;
  qel::test::EnvGuard env;
  for (const std::string label : {"h\xfflab", "\xc3", "lab\xed\xa0\x80", "  \x80  "}) {
    env.set("COMPUTERNAME", label);
    const auto detail = ph::label_not_text_detail(std::string(qel::proto::text::trim(label)));
    EXPECT_TRUE(qel::proto::text::is_valid_utf8(detail)) << detail;
    for (const char* said : {"this machine's label \"", "\" is not valid UTF-8", "COMPUTERNAME",
                             "`qel node start`", "no member was contacted"})
      EXPECT_NE(detail.find(said), std::string::npos) << said << " in: " << detail;
    const auto refusal = msg::pair_failure(msg::PairFailureClass::Other, detail);
    EXPECT_EQ(joiner_->join("lab", code_of(0x11), pair_addr_of(member_ep_)), refusal) << label;
    EXPECT_EQ(joiner_->join("lab", code_of(0x11), std::nullopt), refusal) << label;
    auto met = joiner_->meet("lab", false);
    ASSERT_FALSE(met);
    EXPECT_EQ(met.error(), refusal) << label;
  }
  EXPECT_NE(ph::label_not_text_detail("h\xfflab").find("label \"h\\xfflab\""), std::string::npos);
  EXPECT_TRUE(qel::store::subnet::load_store().subnets.empty());

  env.set("COMPUTERNAME", "h\xc3\xa4lab");
  auto m = member(1, {subnet("lab", 0x11)});
  auto ok = joiner_->join("lab", code_of(0x11), pair_addr_of(member_ep_));
  EXPECT_TRUE(ok.ok) << ok.detail;
  EXPECT_EQ(m.get(), std::vector<std::string>{"ok"});
}

// A join is kept whole or not at all: a roster the join's rows would take past its bound
// keeps no seed either, so nothing lists the subnet and the join can be tried again.
TEST_F(JoinTest, AJoinPastTheRostersBoundKeepsNoSubnetAndCanBeTriedAgain) {
  namespace fs = std::filesystem;
  // A roster that the join's two rows take past the bound: the longest label another
  // subnet's row can hold while the file still saves.
  auto fill = [](std::size_t label) {
    qel::store::RosterStore full;
    full.members.push_back({std::string(64, 'a'), "other", std::string(label, 'x')});
    return qel::store::roster::save(full);
  };
  std::size_t lo = 0, hi = std::size_t{4} << 20;
  while (lo + 1 < hi) {
    const std::size_t mid = (lo + hi) / 2;
    (fill(mid) ? lo : hi) = mid;
  }
  ASSERT_TRUE(fill(lo));
  const auto before = qel::test::slurp(qel::store::perch::roster_path());
  auto m = member(2, {subnet("lab", 0x11)});
  auto r = joiner_->join("lab", code_of(0x11), pair_addr_of(member_ep_));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail.rfind("roster save: ", 0), 0u) << r.detail;
  EXPECT_NE(r.detail.find("nothing was kept"), std::string::npos) << r.detail;
  EXPECT_EQ(r.detail.find("could not be taken back"), std::string::npos) << r.detail;
  EXPECT_FALSE(qel::store::subnet::find_record(qel::store::subnet::load_store(), "lab"));
  EXPECT_EQ(qel::test::slurp(qel::store::perch::roster_path()), before);

  // With room again, the same join is a first join, not one already made.
  ASSERT_TRUE(fill(16));
  auto ok = joiner_->join("lab", code_of(0x11), pair_addr_of(member_ep_));
  EXPECT_TRUE(ok.ok) << ok.detail;
  EXPECT_TRUE(qel::store::subnet::find_record(qel::store::subnet::load_store(), "lab"));
  EXPECT_EQ(m.get().size(), 2u);
  // The join it could not keep it told the member of, which takes back what it recorded;
  // the one it kept it did not.
  ASSERT_EQ(closes_.size(), 2u);
  for (const auto& c : closes_) ASSERT_TRUE(c);
  EXPECT_EQ(closes_[0]->cause, quic::CloseInfo::Cause::PeerApplication) << closes_[0]->text;
  EXPECT_EQ(closes_[0]->code, ph::kJoinNotKeptClose);
  EXPECT_EQ(closes_[0]->reason.rfind("join not kept: roster save: ", 0), 0u) << closes_[0]->reason;
  EXPECT_NE(closes_[1]->code, ph::kJoinNotKeptClose) << closes_[1]->text;
}

// A machine label goes into every member's roster row of this node: one past the bound
// is refused in words before any member is asked, one at it joins.
TEST_F(JoinTest, ALabelPastItsBoundIsRefusedBeforeAnyMemberIsAsked) {
  namespace msg = qel::wire::msg;
  qel::test::EnvGuard env;
  const std::size_t bound = qel::platform::host::kMachineLabelMax;
  for (const std::size_t n : {bound + 1, std::size_t{60000}, std::size_t{100000}}) {
    env.set("COMPUTERNAME", std::string(n, 'l'));
    const auto detail = ph::label_too_long_detail(n);
    for (const std::string& said : {"this machine's label is " + std::to_string(n) + " bytes",
                                   "past the " + std::to_string(bound) + " bytes a machine label holds",
                                   std::string("COMPUTERNAME"), std::string("no member was contacted")})
      EXPECT_NE(detail.find(said), std::string::npos) << said << " in: " << detail;
    const auto refusal = msg::pair_failure(msg::PairFailureClass::Other, detail);
    EXPECT_EQ(joiner_->join("lab", code_of(0x11), pair_addr_of(member_ep_)), refusal) << n;
    auto met = joiner_->meet("lab", false);
    ASSERT_FALSE(met);
    EXPECT_EQ(met.error(), refusal) << n;
  }
  EXPECT_TRUE(qel::store::subnet::load_store().subnets.empty());
  env.set("COMPUTERNAME", std::string(bound, 'l'));
  auto m = member(1, {subnet("lab", 0x11)});
  auto ok = joiner_->join("lab", code_of(0x11), pair_addr_of(member_ep_));
  EXPECT_TRUE(ok.ok) << ok.detail;
  EXPECT_EQ(m.get(), std::vector<std::string>{"ok"});
}

TEST_F(JoinTest, NobodyAnsweringTheMeetIsNoSeedHolderWithTheReportAsked) {
  for (bool verbose : {false, true}) {
    auto r = joiner_->meet("lab", verbose);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().class_, "no-seed-holder");
    const auto& d = r.error().detail;
    ASSERT_EQ(d.rfind("no seed-holder found: ", 0), 0u) << d;
    if (!verbose) {
      EXPECT_EQ(d.find('\n'), std::string::npos) << d;
      EXPECT_NE(d.find("rendezvous meet"), std::string::npos) << d;
      continue;
    }
    EXPECT_NE(d.find("no member answered after "), std::string::npos) << d;
    EXPECT_NE(d.find("(deadline 1s)."), std::string::npos) << d;
    EXPECT_NE(d.find("\n  bound families: IPv4-only\n  joiner clock: TOTP step "), std::string::npos) << d;
    EXPECT_NE(d.find("UNCORRECTED (raw system clock — no NTP server answered)"), std::string::npos) << d;
    EXPECT_NE(d.find("\n  last error: rendezvous meet"), std::string::npos) << d;
  }
  // A join without an address looks for a member the same way.
  auto j = joiner_->join("lab", "123456", std::nullopt);
  EXPECT_EQ(j.class_, "no-seed-holder");
  EXPECT_EQ(j.detail.rfind("no seed-holder found: rendezvous meet", 0), 0u) << j.detail;
}

TEST(MeetFailureText, FiveLinesWhenVerboseTheLastErrorOtherwise) {
  ph::ClockReport ahead{123, 4, true}, even{5, 0, false}, behind{6, -3, true};
  EXPECT_EQ(ph::meet_failure_text("IPv4+IPv6", "E", 3, 76, 75, ahead, false), "E");
  EXPECT_EQ(ph::meet_failure_text("IPv4+IPv6", "E", 3, 76, 75, ahead, true),
            "no member answered after 3 rendezvous attempt(s) over 76s (deadline 75s).\n"
            "  bound families: IPv4+IPv6\n"
            "  joiner clock: TOTP step 123, offset +4s, NTP-corrected\n"
            "  discovery: ±1 TOTP window = 3 derived rendezvous ids per attempt (relay, DNS discovery, "
            "local-network mDNS)\n"
            "  last error: E");
  EXPECT_NE(ph::meet_failure_text("none", "E", 1, 0, 75, even, true).find("offset +0s, UNCORRECTED"),
            std::string::npos);
  EXPECT_NE(ph::meet_failure_text("none", "E", 1, 0, 75, behind, true).find("offset -3s, NTP-corrected"),
            std::string::npos);
}

}  // namespace
