// The mesh between real daemons on one machine: each runs `qel node run` on a state
// home of its own (relay disabled, no NTP), all sharing one runtime directory so that
// they find each other by key alone through machine-local discovery. The subnet
// records are written by hand (pairing is not part of this). Everything is driven
// through each daemon's broker pipe, every wait bounded, loopback only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "platform/clock.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_net.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = qel::wire::msg;
namespace json = qel::proto::json;
using qel::client::BrokerClient;
using qel::e2e::eventually;
using qel::e2e::slurp;
using qel::store::RosterEntry;
using qel::store::RosterStore;
using qel::store::SubnetRecord;
using qel::store::Tombstone;
using Clock = std::chrono::steady_clock;

constexpr const char* kNotMember = "seed-proof failed: peer is not a subnet member";

std::string seed_hex(std::uint8_t fill) {
  qel::store::Seed s{};
  s.fill(fill);
  return qel::store::subnet::seed_hex(s);
}

SubnetRecord subnet(std::string name, std::uint8_t seed, std::uint64_t epoch,
                    std::optional<std::uint8_t> prev = std::nullopt, std::optional<std::uint8_t> admin = std::nullopt) {
  SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = seed_hex(seed);
  r.epoch = epoch;
  if (prev) r.prev_seed_hex = seed_hex(*prev);
  if (admin) r.admin_seed_hex = seed_hex(*admin);
  r.created = "1";
  return r;
}

RosterEntry row(std::string subnet, std::string key, std::uint64_t lease, std::string label) {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "m-" + label, std::nullopt, "100", lease};
}

// The address of a node given by its key alone: no transport, found through discovery.
json::JsonValue by_key(const std::string& id) {
  return json::JsonValue(nlohmann::ordered_json{{"id", id}, {"addrs", nlohmann::ordered_json::array()}});
}

// One daemon on its own state home.
struct Node : qel::e2e::MeshNode {
  using MeshNode::MeshNode;
  RosterStore roster() const { return qel::store::roster::read_at(identity() / "roster.json"); }
  qel::store::SubnetStore subnets() const { return qel::store::subnet::read_store_at(identity() / "subnet.json"); }
  void set_subnets(std::vector<SubnetRecord> records) const {
    ASSERT_TRUE(qel::store::subnet::save_store_at(identity() / "subnet.json", {std::move(records)}));
  }
  void set_roster(const RosterStore& r) const { ASSERT_TRUE(qel::store::roster::save_at(identity() / "roster.json", r)); }
};

// The events that reach one broker connection, kept in arrival order.
class Events {
 public:
  explicit Events(BrokerClient b) : b_(std::move(b)) {}
  BrokerClient& brain() { return b_; }

  // Reads until an envelope of `kind` that `ok` accepts has arrived (at position `from`
  // or later) or `limit` passes.
  std::optional<json::JsonValue> await(std::string_view kind, const std::function<bool(const nlohmann::ordered_json&)>& ok,
                                       std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
    auto deadline = Clock::now() + limit;
    for (std::size_t i = from;;) {
      for (; i < seen_.size(); ++i)
        if (seen_[i].first == kind && ok(seen_[i].second.get())) return seen_[i].second;
      if (Clock::now() >= deadline) return std::nullopt;
      auto f = b_.read_frame(deadline);
      if (!f) return std::nullopt;
      seen_.emplace_back(f->kind, f->payload);
    }
  }
  // The presence event of `change` for the peer `id`.
  std::optional<json::JsonValue> presence(const std::string& change, const std::string& id,
                                          std::chrono::milliseconds limit = 20s, std::size_t from = 0) {
    return await("net-presence-event", [&](const nlohmann::ordered_json& p) {
      return p.value("kind", "") == change && p.value("remote_id_hex", "") == id;
    }, limit, from);
  }
  // Every byte of `stream` received on this connection, reading on until `needle` is
  // among them (once per connection: a second call would gather the same bytes again).
  std::string data_until(std::uint64_t stream, const std::string& needle, std::chrono::milliseconds limit = 20s) {
    std::string got;
    (void)await("net-stream-data", [&](const nlohmann::ordered_json& p) {
      if (p.value("stream_id", std::uint64_t{0}) != stream) return false;
      auto d = qel::wire::B64{p.value("data_b64", "")}.decode();
      if (d) got += *d;
      return got.find(needle) != std::string::npos;
    }, limit);
    return got;
  }
  std::vector<std::pair<std::string, json::JsonValue>>& seen() { return seen_; }

 private:
  BrokerClient b_;
  std::vector<std::pair<std::string, json::JsonValue>> seen_;
};

class MeshTwoDaemons : public ::testing::Test, protected qel::e2e::MeshDaemons {
 protected:
  MeshTwoDaemons() : MeshDaemons({.tag = "qel-mesh2", .daemon_json = R"({"relay": "disabled", "peer_pump": false})"}) {}

  // The brains' peer pumps stay off: these tests drive every dial and stream by hand,
  // and a pump's own connection or feed stream would stand beside them.
  void SetUp() override {
    ASSERT_TRUE(made());
    prepare({&a_, &b_, &c_});
  }
  void TearDown() override { end_all(); }

  // Starts the daemon and waits for its broker to answer.
  void start_bare(Node& n) {
    ASSERT_NO_FATAL_FAILURE(spawn_daemon(n, n.env()));
    ASSERT_TRUE(eventually([&] { return BrokerClient::connect(n.broker_name(), qel::platform::clock::now_ms()).has_value(); },
                           30s))
        << n.name << ": " << n.log();
  }

  // Starts the daemon and waits for its network to be up.
  void start(Node& n) {
    start_bare(n);
    if (::testing::Test::HasFatalFailure()) return;
    await_network(n);
  }

  // Ends the daemon through its own stop, so that its endpoint closes its connections.
  void stop(Node& n) {
    auto r = qel::e2e::run_child(qel::e2e::qel_options({"node", "stop"}, n.env(), qel::e2e::session_vars()),
                                 {std::nullopt, false, true}, 60s);
    EXPECT_EQ(r.trouble, "") << r.err;
    if (n.proc) {
      EXPECT_TRUE(eventually([&] {
        auto st = n.proc->try_wait();
        return st && st->has_value();
      }, 30s)) << n.log();
    }
  }

  BrokerClient broker(const Node& n) {
    auto b = BrokerClient::cold_start_pump(n.broker_name(), qel::platform::clock::now_ms(), std::chrono::seconds(10), true);
    EXPECT_TRUE(b) << n.name << ": " << b.error().text;
    return std::move(*b);
  }
  std::unique_ptr<Events> presence_of(const Node& n) {
    auto e = std::make_unique<Events>(broker(n));
    EXPECT_TRUE(e->brain().request(msg::NetPresenceSubscribeReq{0}));
    return e;
  }
  std::unique_ptr<Events> subscribed(const Node& n, std::uint64_t stream) {
    auto e = std::make_unique<Events>(broker(n));
    auto r = qel::client::net_stream_subscribe(e->brain(), stream, 0);
    EXPECT_TRUE(r) << r.error().text;
    return e;
  }
  // The stream `peer` opened on `n`, once `n` holds it.
  std::optional<msg::NetStreamInfo> inbound_stream(const Node& n, const std::string& peer) {
    auto b = broker(n);
    std::optional<msg::NetStreamInfo> found;
    eventually([&] {
      auto l = qel::client::net_streams(b);
      if (!l) return false;
      for (auto& s : l->streams)
        if (s.remote_id_hex == peer && !s.initiated_locally) found = s;
      return found.has_value();
    }, 20s);
    return found;
  }

  Node a_{"a"}, b_{"b"}, c_{"c"};
};

TEST_F(MeshTwoDaemons, MembersDialByKeyTradeRostersAndCarryAStreamBothWays) {
  a_.set_subnets({subnet("ops", 0x11, 3), subnet("lab", 0x22, 1)});
  b_.set_subnets({subnet("ops", 0x11, 3), subnet("dev", 0x33, 1)});
  const std::string kC = std::string(64, 'c'), kD = std::string(64, 'd'), kE = std::string(64, 'e');
  RosterStore ra;
  ra.members = {row("ops", kC, 2, "carol"), row("lab", kE, 1, "lab-only")};
  ra.tombstones = {Tombstone{kD, "ops", "77"}, Tombstone{kE, "lab", "78"}};
  a_.set_roster(ra);
  RosterStore rb;
  rb.members = {row("ops", kE, 4, "erin"), row("ops", kC, 1, "carol-old")};
  b_.set_roster(rb);
  start(a_);
  start(b_);

  auto pa = presence_of(a_);
  auto pb = presence_of(b_);
  auto ca = broker(a_);

  // By key alone, with an op id: proven, registered, announced on both sides.
  auto dialed = qel::client::net_dial(ca, by_key(b_.id), 7, msg::Minter::Cli);
  ASSERT_TRUE(dialed) << dialed.error().text << "\n" << a_.log();
  EXPECT_EQ(dialed->remote_id_hex, b_.id);
  EXPECT_TRUE(dialed->applied_now);
  const auto conn = dialed->conn_id;
  auto on_a = pa->presence("connected", b_.id);
  ASSERT_TRUE(on_a) << a_.log();
  EXPECT_EQ(on_a->get().value("conn_id", std::uint64_t{0}), conn);
  ASSERT_TRUE(pb->presence("connected", a_.id)) << b_.log();

  // The dial's repeat answers from the ledger: the same connection, not applied again.
  auto again = qel::client::net_dial(ca, by_key(b_.id), 7, msg::Minter::Cli);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->conn_id, conn);
  EXPECT_FALSE(again->applied_now);
  auto st = qel::client::net_status(ca);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->conn_count, 1u);

  // Rows and tombstones of the shared subnet crossed both ways, a higher lease
  // winning; nothing of the subnets the other does not share.
  auto roster_b = b_.roster();
  ASSERT_NE(roster_b.find_member("ops", a_.id), nullptr);
  ASSERT_NE(roster_b.find_member("ops", kC), nullptr);
  EXPECT_EQ(roster_b.find_member("ops", kC)->label, "carol");
  EXPECT_TRUE(roster_b.is_tombstoned("ops", kD));
  EXPECT_EQ(roster_b.find_member("lab", kE), nullptr);
  EXPECT_FALSE(roster_b.is_tombstoned("lab", kE));
  ASSERT_NE(roster_b.find_member("ops", b_.id), nullptr);  // its own row, recorded for the offer
  EXPECT_TRUE(eventually([&] {
    auto r = a_.roster();
    return r.find_member("ops", b_.id) && r.find_member("ops", kE) && r.find_member("ops", a_.id);
  }, 20s));
  auto roster_a = a_.roster();
  EXPECT_EQ(roster_a.find_member("ops", kC)->label, "carol");  // lease 2 beats B's lease 1
  ASSERT_NE(roster_a.find_member("ops", b_.id), nullptr);
  auto addr_b = roster_a.find_member("ops", b_.id)->address;
  ASSERT_TRUE(addr_b);
  EXPECT_EQ(addr_b->get().value("id", ""), b_.id);
  // Addresses a peer can dial: the machine's own, never the unspecified bind address.
  ASSERT_TRUE(addr_b->get().contains("addrs") && !addr_b->get()["addrs"].empty()) << json::to_compact(*addr_b);
  for (const auto& e : addr_b->get()["addrs"]) {
    auto ip = e.value("Ip", "");
    EXPECT_FALSE(ip.starts_with("0.0.0.0:") || ip.starts_with("[::]:")) << ip;
  }
  EXPECT_EQ(roster_a.find_member("dev", b_.id), nullptr);

  // A stream: open (op 1), send a line (op 2), then the same ops once more.
  auto opened = qel::client::net_stream_open(ca, conn, 1, msg::Minter::Cli, msg::StreamLifetime::Durable);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_TRUE(opened->applied_now);
  const auto sid = opened->stream_id;
  auto reopened = qel::client::net_stream_open(ca, conn, 1, msg::Minter::Cli, msg::StreamLifetime::Durable);
  ASSERT_TRUE(reopened) << reopened.error().text;
  EXPECT_EQ(reopened->stream_id, sid);
  EXPECT_FALSE(reopened->applied_now);
  auto reply_on_a = subscribed(a_, sid);

  const std::string line = R"({"kind":"ping","n":1})";
  auto sent = qel::client::net_stream_send(ca, sid, line + "\n", 2, msg::Minter::Cli, false);
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(*sent);
  EXPECT_TRUE((*sent)->applied_now);
  auto resent = qel::client::net_stream_send(ca, sid, line + "\n", 2, msg::Minter::Cli, false);
  ASSERT_TRUE(resent && *resent);
  EXPECT_FALSE((*resent)->applied_now);
  auto tail = qel::client::net_stream_send(ca, sid, "{\"kind\":\"tail\"}\n", 3, msg::Minter::Cli, false);
  ASSERT_TRUE(tail && *tail);

  // B holds the peer's stream with its first line as opener, and reads it once.
  auto held = inbound_stream(b_, a_.id);
  ASSERT_TRUE(held) << b_.log();
  auto cb = broker(b_);
  // B can list the stream before its first line has arrived: wait for the line.
  auto opener = qel::client::net_stream_opener(cb, held->stream_id);
  eventually([&] {
    opener = qel::client::net_stream_opener(cb, held->stream_id);
    return !opener || opener->has_value();
  }, 20s);
  ASSERT_TRUE(opener) << opener.error().text;
  EXPECT_EQ(opener->value_or("<none>"), line);
  auto on_b = subscribed(b_, held->stream_id);
  EXPECT_EQ(on_b->data_until(held->stream_id, "tail"), line + "\n{\"kind\":\"tail\"}\n");

  // The reply comes back on the same stream, then its end.
  auto replied = qel::client::net_stream_send(cb, held->stream_id, "{\"kind\":\"pong\"}\n", 1, msg::Minter::Cli, true);
  ASSERT_TRUE(replied) << replied.error().text;
  EXPECT_EQ(reply_on_a->data_until(sid, "pong"), "{\"kind\":\"pong\"}\n");
  EXPECT_TRUE(reply_on_a->await("net-stream-eof", [&](const nlohmann::ordered_json& p) {
    return p.value("stream_id", std::uint64_t{0}) == sid;
  })) << a_.log();

  // Retired on both sides: gone from the listing, its opener no longer answered.
  auto retired = qel::client::net_stream_retire(cb, held->stream_id, true);
  ASSERT_TRUE(retired) << retired.error().text;
  EXPECT_TRUE(*retired);
  auto gone = qel::client::net_stream_opener(cb, held->stream_id);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text.find("no such stream " + std::to_string(held->stream_id)), std::string::npos)
      << gone.error().text;
  auto retired_a = qel::client::net_stream_retire(ca, sid, true);
  ASSERT_TRUE(retired_a);
  EXPECT_TRUE(*retired_a);
  auto listed = qel::client::net_streams(ca);
  ASSERT_TRUE(listed);
  for (auto& s : listed->streams) EXPECT_NE(s.stream_id, sid);

  // B stops, closing its connections on the way: A announces the connection gone and
  // no longer counts it.
  stop(b_);
  auto down = pa->presence("disconnected", b_.id, 30s);
  ASSERT_TRUE(down) << a_.log();
  EXPECT_EQ(down->get().value("conn_id", std::uint64_t{0}), conn);
  EXPECT_TRUE(eventually([&] {
    auto s = qel::client::net_status(ca);
    return s && s->conn_count == 0;
  }, 20s));
}

TEST_F(MeshTwoDaemons, ANodeThatSharesNoSubnetIsRefused) {
  a_.set_subnets({subnet("ops", 0x11, 3)});
  c_.set_subnets({subnet("elsewhere", 0x44, 2)});
  start(a_);
  start(c_);
  auto pa = presence_of(a_);
  auto ca = broker(a_);
  auto cc = broker(c_);

  struct Case {
    const char* what;
    std::vector<SubnetRecord> c_holds;  // read afresh by C for each connection
  };
  const std::vector<Case> cases = {
      {"no subnet name in common", {subnet("elsewhere", 0x44, 2)}},
      {"the name without the seed", {subnet("elsewhere", 0x44, 2), subnet("ops", 0x12, 3)}},
      {"the seed of an older epoch without a roster row", {subnet("ops", 0x10, 2)}},
  };
  std::uint64_t op = 11;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (std::string(k.what).find("older") != std::string::npos)
      a_.set_subnets({subnet("ops", 0x11, 3, 0x10)});  // A keeps C's seed as its previous one
    c_.set_subnets(k.c_holds);

    // Refused on the dialer with the proof's text: bare without an op id, prefixed with one.
    msg::NetDialReq bare;
    bare.addr = by_key(c_.id);
    ASSERT_TRUE(ca.request(bare));
    auto refused = ca.read_frame(Clock::now() + 20s);
    ASSERT_TRUE(refused) << refused.error().text;
    EXPECT_EQ(refused->kind, "error") << json::to_compact(refused->payload);
    EXPECT_EQ(refused->payload.get().value("message", ""), kNotMember) << json::to_compact(refused->payload);
    auto with_op = qel::client::net_dial(ca, by_key(c_.id), op++, msg::Minter::Cli);
    ASSERT_FALSE(with_op);
    EXPECT_EQ(with_op.error().text, std::string("net-dial failed: ") + kNotMember);

    // In the background the refusal arrives as a presence event naming the stage.
    auto mark = pa->seen().size();
    auto submitted = qel::client::net_dial_submit(ca, by_key(c_.id));
    ASSERT_TRUE(submitted) << submitted.error().text;
    auto failed = pa->presence("dial-failed", c_.id, 20s, mark);
    ASSERT_TRUE(failed) << a_.log();
    auto reason = failed->get().value("reason", "");
    EXPECT_TRUE(reason.starts_with("stage=")) << reason;
    EXPECT_TRUE(reason.ends_with(std::string(": ") + kNotMember)) << reason;
    EXPECT_EQ(failed->get().value("conn_id", std::uint64_t{1}), 0u);
  }

  // Malformed addresses never reach the network.
  msg::NetDialReq bad;
  bad.addr = json::JsonValue(nlohmann::ordered_json{{"id", "not-a-key"}, {"addrs", nlohmann::ordered_json::array()}});
  ASSERT_TRUE(ca.request(bad));
  auto f = ca.read_frame(Clock::now() + 10s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(json::to_compact(f->payload).find("bad net-dial addr: ") != std::string::npos)
      << json::to_compact(f->payload);

  // Neither side holds a connection (C, which proved A at its own epoch in the last
  // case, drops it once A's refusal closes it), and A never announced one.
  for (auto* b : {&ca, &cc})
    EXPECT_TRUE(eventually([&] {
      auto s = qel::client::net_status(*b);
      return s && s->conn_count == 0;
    }, 20s));
  for (auto& [kind, p] : pa->seen())
    if (kind == "net-presence-event") {
      EXPECT_NE(p.get().value("kind", ""), "connected") << json::to_compact(p);
    }
}

// A send from a node outside the subnet, to an endpoint named with the member's key,
// says that no member of its own subnets has that key (nothing is dialled or sent),
// not that nobody listens.
TEST_F(MeshTwoDaemons, ASendFromANonMemberNamesTheKeyItKnowsNoMemberBy) {
  a_.set_subnets({subnet("ops", 0x11, 3)});
  c_.set_subnets({subnet("elsewhere", 0x44, 2)});
  start(a_);
  start(c_);
  auto o = qel::e2e::qel_options({"send", "alpha@" + a_.id, "--from", "ops"}, c_.env(), qel::e2e::session_vars());
  auto sent = qel::e2e::run_child(o, {std::string("hello\n"), false, true}, 60s);
  EXPECT_NE(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err.find("NO_PERCH"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("NODE_NOT_FOUND: " + a_.id + ":"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("nothing was sent"), std::string::npos) << sent.err;
}

// A node that comes back on another port advertises the new address with a higher
// lease, so a peer that held its old row takes the new one.
TEST_F(MeshTwoDaemons, ARestartedNodesNewAddressReplacesItsOldRowAtThePeer) {
  a_.set_subnets({subnet("ops", 0x11, 3)});
  b_.set_subnets({subnet("ops", 0x11, 3)});
  start(a_);
  start(b_);
  auto own_addr = [&](const Node& n) {
    auto c = broker(n);
    auto s = qel::client::net_status(c);
    EXPECT_TRUE(s && s->enabled);
    return s ? s->addr : json::JsonValue();
  };
  std::optional<RosterEntry> first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first run" : "after the restart");
    if (round == 1) {
      stop(b_);
      start(b_);
      if (HasFatalFailure()) return;
    }
    const auto addr = own_addr(b_);
    auto ca = broker(a_);
    auto d = qel::client::net_dial(ca, by_key(b_.id), 40 + round, msg::Minter::Cli);
    ASSERT_TRUE(d) << d.error().text << "\n" << a_.log();
    std::optional<RosterEntry> held;
    EXPECT_TRUE(eventually([&] {
      auto roster = a_.roster();
      auto* r = roster.find_member("ops", b_.id);
      if (r) held = *r;
      return r && r->address && *r->address == addr;
    }, 20s)) << json::to_compact(addr) << " vs " << (held && held->address ? json::to_compact(*held->address) : "none");
    if (round == 0) {
      first = held;
    } else if (first && held && first->address != held->address) {
      EXPECT_GT(held->lease_epoch, first->lease_epoch);
    }
  }
}

// A node one rotation ahead hands the newer seed to a live member one behind, whichever
// side dials, but never its admin seed: no peer is known here to hold admin.
TEST_F(MeshTwoDaemons, ACatchUpHandsOverTheNewSeedButNoAdminSeed) {
  a_.set_subnets({subnet("ops", 0x66, 6, 0x55, 0xA6)});
  b_.set_subnets({subnet("ops", 0x55, 5, 0x44, 0xA5)});
  start(a_);
  start(b_);
  struct Case {
    const char* what;
    bool ahead_dials;
  };
  std::uint64_t op = 1;
  for (const auto& k : std::vector<Case>{{"the node ahead dials", true}, {"the node behind dials", false}}) {
    SCOPED_TRACE(k.what);
    // A at epoch 6 (previous seed of epoch 5 kept, a new admin seed); B still at 5
    // with the admin seed of before; A knows B as a live member.
    a_.set_subnets({subnet("ops", 0x66, 6, 0x55, 0xA6)});
    b_.set_subnets({subnet("ops", 0x55, 5, 0x44, 0xA5)});
    RosterStore ra;
    ra.members = {row("ops", b_.id, 1, "b")};
    a_.set_roster(ra);

    auto& from = k.ahead_dials ? a_ : b_;
    auto& to = k.ahead_dials ? b_ : a_;
    auto c = broker(from);
    auto d = qel::client::net_dial(c, by_key(to.id), op++, msg::Minter::Cli);
    ASSERT_TRUE(d) << d.error().text << "\n" << from.log();

    auto held = b_.subnets();
    ASSERT_EQ(held.subnets.size(), 1u);
    const auto& ops = held.subnets[0];
    EXPECT_EQ(ops.epoch, 6u);
    EXPECT_EQ(ops.seed_hex, seed_hex(0x66));
    EXPECT_EQ(ops.prev_seed_hex, seed_hex(0x55));
    EXPECT_EQ(ops.admin_seed_hex, seed_hex(0xA5));  // kept, not replaced
    auto ahead = a_.subnets();
    ASSERT_EQ(ahead.subnets.size(), 1u);
    EXPECT_EQ(ahead.subnets[0], subnet("ops", 0x66, 6, 0x55, 0xA6));
    // The next case dials afresh: a dial takes a proven connection that stands, and the
    // catch-up is the handshake's.
    stop(a_);
    stop(b_);
    ASSERT_NO_FATAL_FAILURE(start(a_));
    ASSERT_NO_FATAL_FAILURE(start(b_));
  }
  // Once caught up, both prove the current seed: a fresh dial is an ordinary member's.
  auto c = broker(b_);
  auto d = qel::client::net_dial(c, by_key(a_.id), op++, msg::Minter::Cli);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(b_.subnets().subnets[0].epoch, 6u);
}

}  // namespace
