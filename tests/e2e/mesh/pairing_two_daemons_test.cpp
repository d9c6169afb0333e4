// Pairing between real daemons on one machine: each runs `qel node run` on a state home
// of its own (relay disabled), all sharing one runtime directory so that a joiner finds
// a member through machine-local discovery. The member's subnets are written by hand
// and its codes computed here from their seeds; the joiner is driven through its
// broker's pairing requests. A fake NTP server on 127.0.0.1 skews one node's ceremony
// clock. Loopback only, every wait bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "net/quic/quic.hpp"
#include "platform/clock.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/broker_kinds.hpp"
#include "support/fake_ntp.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"
#include "wire/local/node_address.hpp"

namespace {
namespace pairing_two_daemons_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = qel::wire::msg;
namespace json = qel::proto::json;
using qel::client::BrokerClient;
using qel::e2e::eventually;
using qel::e2e::slurp;
using qel::store::SubnetRecord;
using Clock = std::chrono::steady_clock;

using qel::e2e::by_key;
using qel::e2e::code_of;
using qel::e2e::seed_of;

SubnetRecord subnet(std::string name, std::uint8_t fill) { return qel::e2e::subnet_with_seed(std::move(name), fill); }

struct Answer {
  std::string kind;
  json::JsonValue payload;
};

struct PairNode : qel::e2e::MeshNode {
  using MeshNode::MeshNode;
  std::string ntp = "off";

  qel::store::RosterStore roster() const { return qel::store::roster::read_at(identity() / "roster.json"); }
  qel::store::SubnetStore subnets() const {
    return qel::store::subnet::read_store_at(identity() / "subnet.json");
  }
  void set_subnets(std::vector<SubnetRecord> records) const {
    ASSERT_TRUE(qel::store::subnet::save_store_at(identity() / "subnet.json", {std::move(records)}));
  }
  bool has_member(const std::string& subnet, const std::string& key) const {
    return roster().find_member(subnet, key) != nullptr;
  }
};

class PairingTwoDaemons : public ::testing::Test, protected qel::e2e::MeshDaemons {
 protected:
  PairingTwoDaemons() : MeshDaemons({.tag = "qel-pair2"}) {}

  void SetUp() override {
    ASSERT_TRUE(made());
    prepare({&a_, &b_, &c_});
  }
  void TearDown() override { end_all(); }

  void start(PairNode& n) {
    auto env = n.env();
    env["QEL_NTP_SERVER"] = n.ntp;
    ASSERT_NO_FATAL_FAILURE(spawn_daemon(n, env));
    await_network(n);
  }

  BrokerClient broker(const PairNode& n) {
    auto b = BrokerClient::cold_start_pump(n.broker_name(), qel::platform::clock::now_ms(), std::chrono::seconds(10), true);
    EXPECT_TRUE(b) << n.name << ": " << b.error().text;
    return std::move(*b);
  }

  // One pairing request and its one answer, read with a bound of our own (a join may
  // take longer than a client's usual wait).
  template <qel::wire::Kinded Req>
  Answer ask(const PairNode& n, nlohmann::ordered_json payload) {
    auto b = broker(n);
    EXPECT_TRUE(qel::test::send<Req>(b, json::JsonValue(std::move(payload))));
    auto deadline = Clock::now() + 120s;
    for (;;) {
      auto f = b.read_frame(qel::client::Instant(deadline));
      if (!f) return {"<none>", {}};
      if (f->kind == msg::PairJoinReply::kind || f->kind == msg::MetMember::kind || f->kind == msg::ErrorEvent::kind) return {f->kind, f->payload};
    }
  }
  msg::PairJoinReply join(const PairNode& n, const std::string& subnet, const std::string& code,
                          std::optional<json::JsonValue> responder) {
    nlohmann::ordered_json p{{"subnet", subnet}, {"code", code}};
    if (responder) p["responder_addr"] = responder->get();
    auto a = ask<msg::PairJoinReq>(n, p);
    EXPECT_EQ(a.kind, msg::PairJoinReply::kind) << a.payload.get().dump();
    auto r = qel::wire::read_msg<msg::PairJoinReply>(a.payload);
    EXPECT_TRUE(r) << a.payload.get().dump() << (r ? "" : r.error().text());
    return r ? *r : msg::PairJoinReply{};
  }

  PairNode a_{"a"}, b_{"b"}, c_{"c"};
  std::uint64_t next_op_ = 1;
};

TEST_F(PairingTwoDaemons, AJoinThroughTheMembersAddressMakesBothMembers) {
  a_.set_subnets({subnet("lab", 0x11)});
  start(a_);
  start(b_);

  auto r = join(b_, "lab", code_of(0x11), a_.addr);
  ASSERT_TRUE(r.ok) << r.detail << "\n" << b_.log() << "\n" << a_.log();
  EXPECT_EQ(r.detail, "joined subnet 'lab'");
  EXPECT_FALSE(r.class_);

  // The joiner holds the subnet's seed and both nodes' rows; the member records the joiner.
  auto held = b_.subnets();
  ASSERT_EQ(held.subnets.size(), 1u);
  EXPECT_EQ(held.subnets[0].seed(), seed_of(0x11));
  EXPECT_TRUE(b_.has_member("lab", a_.id));
  EXPECT_TRUE(b_.has_member("lab", b_.id));
  ASSERT_TRUE(eventually([&] { return a_.has_member("lab", b_.id); }, 20s)) << a_.log();
  EXPECT_NE(a_.log().find("PAIRED: joiner " + b_.id + " recorded in subnet 'lab'"), std::string::npos) << a_.log();
  auto book = qel::store::peer_addrs::load(b_.identity() / "peer-addrs.json");
  EXPECT_TRUE(qel::store::peer_addrs::find(book, a_.id));

  // Members now: each proves the subnet's seed to the other on connect.
  for (auto [from, to] : {std::pair{&b_, &a_}, std::pair{&a_, &b_}}) {
    auto c = broker(*from);
    auto d = qel::client::net_dial(c, by_key(to->id), next_op_++, msg::Minter::Cli);
    ASSERT_TRUE(d) << from->name << " -> " << to->name << ": " << d.error().text << "\n" << from->log();
    EXPECT_EQ(d->remote_id_hex, to->id);
  }

  // Joining again with a fresh code keeps the record and succeeds, time after time.
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    auto t0 = Clock::now();
    auto again = join(b_, "lab", code_of(0x11), a_.addr);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ASSERT_TRUE(again.ok) << i << ": " << again.detail;
  }
  std::sort(ms.begin(), ms.end());
  std::cout << "[ figure ] pair-join on loopback, median of 10: " << (ms[4] + ms[5]) / 2 << " ms\n";
  EXPECT_EQ(b_.subnets(), held);
}

TEST_F(PairingTwoDaemons, EachFailureIsAnsweredWithItsClass) {
  a_.set_subnets({subnet("wrong", 0x21), subnet("expired", 0x22), subnet("busy", 0x23), subnet("skew", 0x24),
                  subnet("held", 0x25)});
  qel::test::FakeNtpServer ahead;
  ahead.set_offset(300);
  c_.ntp = ahead.address();
  start(a_);
  start(b_);
  start(c_);

  struct Case {
    const PairNode* joiner;
    std::string subnet, code, klass, detail;
    std::optional<std::uint64_t> retry;
  };
  std::string wrong = code_of(0x21) == "000000" ? "000001" : "000000";
  std::string expired = code_of(0x22, -5);
  const Case cases[] = {
      {&b_, "wrong", wrong, "wrong-code", "pairing confirmation failed (wrong code?)", std::nullopt},
      {&b_, "expired", expired, "wrong-code", "pairing confirmation failed (wrong code?)", std::nullopt},
      {&b_, "nosuch", "123456", "unknown-subnet", "responder holds no subnet 'nosuch'", std::nullopt},
      // The joiner's ceremony clock runs 300 seconds ahead of the member's.
      {&c_, "skew", code_of(0x24), "clock-skew", "TOTP step rejected — check this machine's clock", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = join(*c.joiner, c.subnet, c.code, a_.addr);
    EXPECT_FALSE(r.ok) << c.subnet;
    EXPECT_EQ(r.class_, c.klass) << c.subnet << ": " << r.detail;
    EXPECT_EQ(r.detail, c.detail) << c.subnet;
    EXPECT_EQ(r.retry_after_secs, c.retry) << c.subnet;
  }
  EXPECT_GE(ahead.requests(), 1u) << "the skewed joiner asked its clock server";

  // Failed ceremonies back the subnet off, each wait twice the one before: wrong codes
  // until a refusal names a wait of 8 s or more, long enough that the right code sent
  // next is refused as well, however slow this machine.
  std::optional<std::uint64_t> wait;
  ASSERT_TRUE(eventually([&] {
    auto r = join(b_, "wrong", wrong, a_.addr);
    if (r.class_ == "rate-limited" && r.retry_after_secs)
      wait = r.retry_after_secs;
    else
      EXPECT_EQ(r.class_, "wrong-code") << r.detail;
    return wait && *wait >= 8;
  }, 120s, 200ms)) << a_.log();
  auto backed = join(b_, "wrong", code_of(0x21), a_.addr);
  EXPECT_EQ(backed.class_, "rate-limited") << backed.detail;
  ASSERT_TRUE(backed.retry_after_secs);
  EXPECT_LE(*backed.retry_after_secs, *wait);
  EXPECT_EQ(backed.detail, "rate-limited — retry in " + std::to_string(*backed.retry_after_secs) + "s");
  EXPECT_TRUE(b_.subnets().subnets.empty());

  // A member in another ceremony (of another subnet) refuses the whole connection.
  {
    qel::e2e::CeremonyHolder holder(a_.addr, "held");
    ASSERT_EQ(holder.error(), "") << a_.addr.get().dump();
    auto busy = join(b_, "busy", code_of(0x23), a_.addr);
    EXPECT_EQ(busy.class_, "rate-limited") << busy.detail;
    EXPECT_EQ(busy.detail, "responder busy with another ceremony");
    EXPECT_FALSE(busy.retry_after_secs);
  }

  // Once the holder has gone, the member pairs again.
  ASSERT_TRUE(eventually([&] { return join(b_, "busy", code_of(0x23), a_.addr).ok; }, 30s, 500ms)) << a_.log();

  // A member nobody can reach.
  auto nobody = qel::proto::identity::to_hex(qel::proto::identity::generate_keypair().public_key());
  auto gone = join(b_, "busy", "123456",
                   json::JsonValue(nlohmann::ordered_json{
                       {"id", nobody}, {"addrs", nlohmann::ordered_json::array({{{"Ip", "127.0.0.1:9"}}})}}));
  EXPECT_EQ(gone.class_, "no-seed-holder");
  EXPECT_EQ(gone.detail.rfind("no seed-holder found: connect failed: ", 0), 0u) << gone.detail;
}

// A joiner that holds a subnet of the same name with another seed keeps its own: the
// join fails and none of its stores takes anything from the member.
TEST_F(PairingTwoDaemons, AJoinerHoldingAnotherSubnetOfThatNameKeepsItsOwn) {
  a_.set_subnets({subnet("lab", 0x11)});
  b_.set_subnets({subnet("lab", 0x77), subnet("ops", 0x78)});
  start(a_);
  start(b_);
  const auto held = b_.subnets();

  auto a = ask<msg::PairJoinReq>(b_, {{"subnet", "lab"}, {"code", code_of(0x11)}, {"responder_addr", a_.addr.get()}});
  ASSERT_EQ(a.kind, msg::PairJoinReply::kind) << a.payload.get().dump();
  auto r = qel::wire::read_msg<msg::PairJoinReply>(a.payload);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->class_, "other");
  EXPECT_EQ(r->detail, "pairing wire protocol error: seed store: subnet already exists: lab");

  EXPECT_EQ(b_.subnets(), held);
  EXPECT_FALSE(b_.has_member("lab", a_.id));
  EXPECT_FALSE(qel::store::peer_addrs::find(qel::store::peer_addrs::load(b_.identity() / "peer-addrs.json"), a_.id));
  // Still strangers: neither proves a subnet the other holds.
  auto c = broker(b_);
  auto d = qel::client::net_dial(c, by_key(a_.id), next_op_++, msg::Minter::Cli);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text.find("seed-proof failed"), std::string::npos) << d.error().text;
}

// A detached subnet stays held but is not served: the member answers as if it held
// none, until it is attached again (read afresh for every ceremony).
TEST_F(PairingTwoDaemons, ADetachedSubnetIsNotJoinedUntilAttached) {
  namespace det = qel::store::subnet_detachments;
  a_.set_subnets({subnet("lab", 0x11), subnet("ops", 0x12)});
  start(a_);
  start(b_);
  // After the start, which resets the set to the daemon's startup default.
  ASSERT_TRUE(det::save_at(a_.identity() / "attachment.json", det::from_names({"lab"})));

  auto off = join(b_, "lab", code_of(0x11), a_.addr);
  EXPECT_EQ(off.class_, "unknown-subnet") << off.detail;
  EXPECT_EQ(off.detail, "responder holds no subnet 'lab'");
  EXPECT_TRUE(b_.subnets().subnets.empty());
  ASSERT_TRUE(join(b_, "ops", code_of(0x12), a_.addr).ok) << "the attached one is served meanwhile";

  ASSERT_TRUE(det::save_at(a_.identity() / "attachment.json", det::from_names({})));
  auto on = join(b_, "lab", code_of(0x11), a_.addr);
  ASSERT_TRUE(on.ok) << on.detail << "\n" << a_.log();
  EXPECT_TRUE(qel::store::subnet::find_record(b_.subnets(), "lab"));
}

// Connections that never open their pairing stream are closed within a few seconds, each
// said to be idle, not a ceremony that ran out: as many as may wait at once keep a real
// joiner out only that long, not for a ceremony's minute.
TEST_F(PairingTwoDaemons, IdleConnectionsAreClosedSoonAndAJoinGoesThrough) {
  a_.set_subnets({subnet("lab", 0x11)});
  start(a_);
  start(b_);
  auto addr = msg::read_node_address(a_.addr);
  ASSERT_TRUE(addr) << a_.addr.get().dump();
  auto idler = qel::e2e::pairing_dialer(false);
  ASSERT_TRUE(idler) << idler.error().text;
  const auto busy = qel::e2e::closed_busy;
  // One more than may wait at once: once one is turned away as busy, the other 16 wait.
  std::vector<qel::net::quic::Connection> idle;
  std::size_t refused = 0;
  for (int i = 0; i < 17; ++i) {
    auto c = idler->connect(addr->id, qel::e2e::ip_addrs(*addr), "qel-core/pair/0", Clock::now() + 20s);
    if (c)
      idle.push_back(std::move(*c));
    else if (busy(c.error().peer_close))  // the close can come before the dialer's handshake is done
      ++refused;
    else
      FAIL() << i << ": " << c.error().text;
  }
  ASSERT_TRUE(eventually([&] {
    return refused + static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), [&](const auto& c) {
             return busy(c.close_info());
           })) == 1;
  }, 20s)) << a_.log();
  std::erase_if(idle, [&](const auto& c) { return busy(c.close_info()); });
  ASSERT_EQ(idle.size(), 16u);

  // Asked again as a user told the member is busy would, well inside that minute.
  msg::PairJoinReply r;
  ASSERT_TRUE(eventually([&] {
    r = join(b_, "lab", code_of(0x11), a_.addr);
    return r.ok;
  }, 40s, 500ms)) << r.detail << "\n" << a_.log();
  for (auto& c : idle) {
    auto closed = c.closed(Clock::now() + 30s);
    ASSERT_TRUE(closed) << a_.log();
    EXPECT_EQ(closed->reason, "no pairing stream opened within 5s");
  }
  const std::string log = a_.log();
  std::size_t said_idle = 0;
  const std::string line = "PAIRING_IDLE: no pairing stream opened within 5s; connection closed";
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++said_idle;
  EXPECT_EQ(said_idle, idle.size()) << log;
  EXPECT_EQ(log.find("PAIRING_TIMEOUT"), std::string::npos) << log;
}

TEST_F(PairingTwoDaemons, AJoinerFindsTheMemberByTheMeet) {
  a_.set_subnets({subnet("lab", 0x11), subnet("ops", 0x12)});
  start(a_);
  start(b_);

  // In one step, the member found by the subnet's name alone.
  auto r = join(b_, "lab", code_of(0x11), std::nullopt);
  ASSERT_TRUE(r.ok) << r.detail << "\n" << b_.log();

  // In two: meet first, the code afterwards; the meeting is used up by the join.
  auto met = ask<msg::PairMeetReq>(b_, {{"subnet", "ops"}, {"verbose", false}});
  ASSERT_EQ(met.kind, msg::MetMember::kind) << met.payload.get().dump();
  auto m = qel::wire::read_msg<msg::MetMember>(met.payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->member_hex, a_.id);
  auto sub = ask<msg::PairCodeSubmit>(b_, {{"session_id", m->session_id}, {"code", code_of(0x12)}});
  ASSERT_TRUE(sub.payload.get().value("ok", false)) << sub.payload.get().dump();
  EXPECT_TRUE(b_.has_member("ops", a_.id));
  auto used = ask<msg::PairCodeSubmit>(b_, {{"session_id", m->session_id}, {"code", code_of(0x12)}});
  EXPECT_EQ(used.payload.get().value("detail", ""), msg::meet_expired_detail);
}

}  // namespace pairing_two_daemons_test
}  // namespace
