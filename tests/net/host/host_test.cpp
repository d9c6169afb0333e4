// Two network hosts on loopback, each with its own node key, dialling each other by key
// alone (the machine-local discovery directory supplies the address), with a fake
// membership proof: connections and their presence events, streams both ways with
// subscriptions, refused and stalled proofs, the bounds, the cap on connections still
// proving, submitted dials, and the node's own loopback row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/host/fake_sink.hpp"
#include "net/host/host.hpp"
#include "net/quic/slow_relay.hpp"
#include "support/wait.hpp"
#include "wire/mesh/cross_node.hpp"
#include "wire/mesh/mesh_records.hpp"

using namespace qel;
using namespace qel::net::nethost;
using namespace qel::net::nethost::testing;
using namespace std::chrono_literals;
namespace msg = qel::wire::msg;
namespace quic = qel::net::quic;
using qel::test::wait_until;
using qel::net::quic::testing::SlowRelay;

namespace {

SeedProof proven(ProvenSubnets set = {"mesh"}) {
  return [set](const proto::identity::PublicKey&, quic::Connection&, const std::vector<SubnetSeed>&,
               const std::optional<ProofContext>&, const proto::json::JsonValue&,
               StageLabel&, std::chrono::steady_clock::time_point) -> std::optional<ProvenSubnets> { return set; };
}

SeedProof refused() {
  return [](const proto::identity::PublicKey&, quic::Connection&, const std::vector<SubnetSeed>&,
            const std::optional<ProofContext>&, const proto::json::JsonValue&,
            StageLabel&, std::chrono::steady_clock::time_point) -> std::optional<ProvenSubnets> { return std::nullopt; };
}

// A small stand-in for the real exchange: the dialer offers on a stream of its own,
// the acceptor answers "yes" or "no", and each side keeps the connection only on "yes".
SeedProof offering_dialer() {
  return [](const proto::identity::PublicKey&, quic::Connection& c, const std::vector<SubnetSeed>&,
            const std::optional<ProofContext>&, const proto::json::JsonValue&,
            StageLabel& stage, std::chrono::steady_clock::time_point) -> std::optional<ProvenSubnets> {
    auto until = std::chrono::steady_clock::now() + 5s;
    stage.set("seed-proof-send");
    auto bi = c.open_bi(until);
    if (!bi || !bi->send.write_all(std::string_view("offer"), until) || !bi->send.finish()) return std::nullopt;
    stage.set("seed-proof-recv");
    auto answer = bi->recv.read_to_end(16, until);
    if (!answer || std::string(answer->begin(), answer->end()) != "yes") return std::nullopt;
    return ProvenSubnets{"mesh"};
  };
}

SeedProof answering_acceptor(bool yes) {
  return [yes](const proto::identity::PublicKey&, quic::Connection& c, const std::vector<SubnetSeed>&,
               const std::optional<ProofContext>&, const proto::json::JsonValue&,
               StageLabel&, std::chrono::steady_clock::time_point) -> std::optional<ProvenSubnets> {
    auto until = std::chrono::steady_clock::now() + 5s;
    auto bi = c.accept_bi(until);
    if (!bi || !bi->recv.read_to_end(16, until)) return std::nullopt;
    if (!bi->send.write_all(std::string_view(yes ? "yes" : "no"), until) || !bi->send.finish()) return std::nullopt;
    if (!yes) return std::nullopt;
    return ProvenSubnets{"mesh"};
  };
}

// A peer that never answers the proof: waits for its connection to be closed.
SeedProof stalled(std::atomic<int>* running = nullptr) {
  return [running](const proto::identity::PublicKey&, quic::Connection& c, const std::vector<SubnetSeed>&,
                   const std::optional<ProofContext>&, const proto::json::JsonValue&,
                   StageLabel& stage, std::chrono::steady_clock::time_point) -> std::optional<ProvenSubnets> {
    if (running) ++*running;
    stage.set("seed-proof-recv");
    // It says a byte, as a proof begins, and then nothing: the other side waits on a
    // step, not on a connection that says nothing.
    if (auto s = c.open_bi(std::chrono::steady_clock::now() + 5s)) {
      (void)s->send.write_all(std::string_view("x"), std::chrono::steady_clock::now() + 5s);
      (void)c.closed(std::chrono::steady_clock::now() + 60s);
    }
    if (running) --*running;
    return std::nullopt;
  };
}

struct Options {
  SeedProofs proofs{proven(), proven()};
  std::chrono::milliseconds bound = 10s;
  std::size_t unproven_cap = kUnprovenCap;
  std::function<void(std::string_view, const proto::json::JsonValue&)> note_failed{};
  std::function<void(const proto::json::JsonValue&)> forget_failed{};
  std::function<void(std::string_view, const proto::json::JsonValue&)> record_addr{};
  std::optional<proto::identity::KeyPair> key{};
  bool v4_only = false;  // one socket, so every dial takes the same family
  bool reuse = true;     // a dial takes the peer's kept connection
  bool discovery = true;  // dials by key alone look in the discovery directory
  std::function<std::vector<SubnetSeed>()> seeds{};  // none: no subnets
  std::function<MemberCheck()> member_check{};        // none: every peer stays
};

// A membership that counts every peer but `peer` once `removed` is set.
std::function<MemberCheck()> counts_until_removed(std::shared_ptr<std::atomic<bool>> removed, std::string peer) {
  return [removed, peer]() -> MemberCheck {
    return [gone = removed->load(), peer](std::string_view p, const ProvenSubnets&) { return !(gone && p == peer); };
  };
}

std::shared_ptr<NetHost> start(Options o = {}) {
  NetHostSettings s(o.key ? *o.key : proto::identity::generate_keypair());
  s.mode = {BindMode::Kind::Loopback, 0};
  s.relay = RelayChoice::Disabled;
  s.seed_source = o.seeds ? o.seeds : [] { return std::vector<SubnetSeed>{}; };
  s.proofs = std::move(o.proofs);
  s.op_bound = o.bound;
  s.unproven_cap = o.unproven_cap;
  s.note_failed_addr = std::move(o.note_failed);
  s.forget_failed_addr = std::move(o.forget_failed);
  s.record_peer_addr = std::move(o.record_addr);
  s.reuse_connections = o.reuse;
  s.no_lan_discovery = !o.discovery;
  s.member_check = std::move(o.member_check);
  if (o.v4_only) s.bind = [](quic::BindConfig c) { return quic::Endpoint::bind(std::move(c)); };
  auto h = start_net_host(std::move(s));
  EXPECT_TRUE(h) << h.error();
  return h ? *h : nullptr;
}

// The node's id only: no transport address.
msg::NodeAddress host_key_only(const std::string& hex) {
  msg::NodeAddress a;
  a.id = msg::parse_node_id(hex).value();
  return a;
}

std::vector<std::string> kinds(const NetHost& h) {
  std::vector<std::string> out;
  for (auto& e : const_cast<NetHost&>(h).shared().presence.history()) out.push_back(e.change);
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (auto& p : parts) out += p;
  return out;
}

TEST(HostStart, BindsOnLoopbackAndReportsItsFigures) {
  auto h = start();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->own_node_hex().size(), 64u);
  auto addr = h->own_addr().get();
  EXPECT_EQ(addr.value("id", ""), h->own_node_hex());
  ASSERT_TRUE(addr["addrs"].is_array());
  ASSERT_FALSE(addr["addrs"].empty());
  EXPECT_TRUE(addr["addrs"][0]["Ip"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(h->conn_count(), 0u);
  EXPECT_EQ(h->stream_counts(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  auto before = h->liveness_ms();
  EXPECT_TRUE(wait_until([&] { return h->liveness_ms() > before; }, 5s)) << "the liveness stamp moves";
  h->stop();
  EXPECT_TRUE(relay_urls(h->own_addr()).empty());
}

// The dispatcher's wait: it ends when a peer's stream brings its first bytes (once per
// stream, whatever follows), not for a stream of this node's own, and at its deadline
// when nothing comes; a stopping host lets it go.
TEST(HostStreams, AnArrivalWaitEndsAtAPeersFirstBytesOrItsDeadline) {
  auto a = start(), b = start();
  ASSERT_TRUE(a && b);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));
  const auto soon = [] { return std::chrono::steady_clock::now() + 200ms; };
  EXPECT_EQ(a->wait_stream_arrival(0, soon()), 0u) << "nothing came: the deadline ends it";

  std::uint64_t told = 0;
  std::thread waiter([&] { told = a->wait_stream_arrival(0, std::chrono::steady_clock::now() + 30s); });
  auto s = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(b->send_on_stream(*s, "{\"kind\":\"ping\"}\n", false));
  waiter.join();
  EXPECT_EQ(told, 1u);
  ASSERT_TRUE(b->send_on_stream(*s, "more\n", true));
  EXPECT_EQ(a->wait_stream_arrival(1, soon()), 1u) << "later bytes of the same stream are no arrival";
  EXPECT_EQ(b->wait_stream_arrival(0, soon()), 0u) << "a stream this node opened is no arrival";

  auto second = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(second && b->send_on_stream(*second, "x\n", true));
  EXPECT_EQ(a->wait_stream_arrival(1, std::chrono::steady_clock::now() + 30s), 2u);

  std::thread held([&] { told = a->wait_stream_arrival(2, std::chrono::steady_clock::now() + 60s); });
  std::this_thread::sleep_for(100ms);
  a->stop();
  held.join();
  EXPECT_EQ(told, 2u);
}

TEST(HostDial, ByKeyAloneThenStreamsBothWays) {
  auto a = start(), b = start();
  ASSERT_TRUE(a && b);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->conn_id, 1u);
  EXPECT_EQ(d->remote_id_hex, a->own_node_hex());
  EXPECT_EQ(b->conn_remote_id(d->conn_id), a->own_node_hex());
  auto remote = b->conn_remote_addr(d->conn_id).get();
  EXPECT_EQ(remote.value("id", ""), a->own_node_hex());
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));
  EXPECT_EQ(b->shared().conns.at(d->conn_id).proven_subnets, ProvenSubnets{"mesh"});

  // b opens and writes a record; a lists the stream with its opener.
  auto s = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(b->send_on_stream(*s, "{\"kind\":\"ping\"}\nrest", false));
  EXPECT_TRUE(b->list_streams().empty()) << "a stream this node opened is never listed";
  std::vector<msg::NetStreamInfo> listed;
  ASSERT_TRUE(wait_until([&] { return !(listed = a->list_streams()).empty(); }, 10s));
  auto in = listed.front();
  EXPECT_FALSE(in.initiated_locally);
  EXPECT_EQ(in.remote_id_hex, b->own_node_hex());
  ASSERT_TRUE(wait_until([&] { return a->stream_opener(in.stream_id).opener.has_value(); }, 10s));
  EXPECT_EQ(a->stream_opener(in.stream_id).opener, "{\"kind\":\"ping\"}");
  ASSERT_TRUE(b->send_on_stream(*s, "\n", true));

  auto at_a = std::make_shared<FakeSink>();
  ASSERT_TRUE(a->attach_stream_subscriber(in.stream_id, at_a, 0));
  ASSERT_TRUE(wait_until([&] { return seen(at_a->got()).eof_next >= 0; }, 10s));
  EXPECT_EQ(joined(seen(at_a->got()).data), "{\"kind\":\"ping\"}\nrest\n");
  EXPECT_EQ(a->stream_counts().second, 1u);

  // a answers on the same stream; b reads the reply through its own subscription.
  ASSERT_TRUE(a->send_on_stream(in.stream_id, "{\"outcome\":\"delivered\"}\n", true));
  auto at_b = std::make_shared<FakeSink>();
  ASSERT_TRUE(b->attach_stream_subscriber(*s, at_b, 0));
  ASSERT_TRUE(wait_until([&] { return seen(at_b->got()).eof_next >= 0; }, 10s));
  EXPECT_EQ(joined(seen(at_b->got()).data), "{\"outcome\":\"delivered\"}\n");

  EXPECT_TRUE(a->retire_stream_terminal(in.stream_id));
  EXPECT_FALSE(a->retire_stream_terminal(in.stream_id));
  auto gone = a->send_on_stream(in.stream_id, "x", false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, HostError::Kind::NotFound);
  EXPECT_EQ(gone.error().message, "no such stream " + std::to_string(in.stream_id));
  a->stop();
  b->stop();
}

// b fetches from a over one connection: b's subscriber stalls, a keeps sending. `ask` is
// what b asks with (a web request unless told otherwise); a hold limit pauses b's reading.
// How long a stream's connection has gone without hearing the peer, whichever stream
// its packets carry: what a wait for an answer on it is judged by.
TEST(HostStreams, AStreamsConnectionTellsSinceThePeerWasLastHeard) {
  auto a = start(), b = start();
  ASSERT_TRUE(a && b);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  auto asked = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(asked && b->send_on_stream(*asked, "{\"kind\":\"ping\"}\n", true));
  EXPECT_FALSE(b->stream_conn_quiet(*asked + 100)) << "an unknown stream";
  ASSERT_TRUE(b->stream_conn_quiet(*asked));
  ASSERT_TRUE(wait_until([&] { return *b->stream_conn_quiet(*asked) > 200ms; }, 10s));
  const auto before = *b->stream_conn_quiet(*asked);

  // a writes on a stream of its own, not the one b waits on.
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));
  auto other = a->open_stream(a->shared().conns.begin()->first, StreamLifetime::Durable);
  ASSERT_TRUE(other && a->send_on_stream(*other, "{\"kind\":\"ping\"}\n", false));
  ASSERT_TRUE(wait_until([&] { return *b->stream_conn_quiet(*asked) < before; }, 10s));

  EXPECT_TRUE(b->retire_stream_terminal(*asked));
  EXPECT_FALSE(b->stream_conn_quiet(*asked)) << "a retired stream";
  auto row = b->ensure_loopback_peer();
  auto own = b->open_stream(row.conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(own);
  EXPECT_FALSE(b->stream_conn_quiet(*own)) << "the node's own row has no connection";
}

struct Fetch {
  std::shared_ptr<NetHost> a, b;
  std::uint64_t at_b = 0, at_a = 0;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();

  explicit Fetch(std::chrono::milliseconds bound, std::optional<std::string> asked = std::nullopt,
                 std::uint64_t hold_limit = 0) {
    Options o;
    o.bound = bound;
    a = start(o);
    b = start(o);
    if (!a || !b) return;
    auto d = b->dial(host_key_only(a->own_node_hex()));
    EXPECT_TRUE(d);
    if (!d) return;
    conn = d->conn_id;
    at_b = b->open_stream(conn, StreamLifetime::Durable).value();
    if (hold_limit) b->set_hold_limit(at_b, hold_limit);
    sink->stall(true);
    EXPECT_TRUE(b->attach_stream_subscriber(at_b, sink, 0));
    auto ask = asked.value_or(
        wire::write_web_record(wire::WebRecord{wire::web::Web{"/big", std::nullopt, false, std::nullopt}}) + "\n");
    EXPECT_TRUE(b->send_on_stream(at_b, ask, true));
    std::vector<msg::NetStreamInfo> in;
    EXPECT_TRUE(wait_until([&] { return !(in = a->list_streams()).empty(); }, 10s));
    if (!in.empty()) at_a = in.front().stream_id;
  }
  std::uint64_t held_at_b() { return b->shared().streams.at(at_b)->held_bytes(); }
  std::uint64_t conn = 0;
};

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  return out;
}

TEST(HostStreams, AWebFetchIsHeldAtOneWindowUntilItsSubscriberTakesIt) {
  Fetch f(60s);
  ASSERT_TRUE(f.a && f.b && f.at_a);
  EXPECT_TRUE(f.b->shared().streams.at(f.at_b)->paced());
  const auto body = pattern(8u << 20);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(f.a->send_on_stream(f.at_a, body, true));
    sent = true;
  });
  // The subscriber takes nothing: the sender is held at one window, nothing is dropped.
  ASSERT_TRUE(wait_until([&] { return f.held_at_b() >= kPacedHoldBytes; }, 20s)) << f.held_at_b();
  EXPECT_EQ(f.held_at_b(), kPacedHoldBytes);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(f.b->shared().streams.at(f.at_b)->ring_seqs().front(), 0u);

  // Another stream of the same connection is not held back by it.
  auto other = f.a->open_stream(f.a->shared().conns.begin()->first, StreamLifetime::Durable);
  ASSERT_TRUE(other) << other.error().message;
  // A record of its own: a peer's stream that ends before its first line does is no record.
  const auto second = pattern((6u << 20) - 1) + "\n";
  ASSERT_TRUE(f.a->send_on_stream(*other, second, true));
  std::uint64_t twin = 0;
  ASSERT_TRUE(wait_until([&] {
    for (auto& i : f.b->list_streams()) twin = i.stream_id;
    return twin != 0;
  }, 10s));
  std::string got_second;
  ASSERT_TRUE(wait_until([&] {
    auto d = f.b->drain_stream(twin);
    if (d) got_second += d->first;
    return d && d->second;
  }, 20s));
  EXPECT_EQ(got_second, second);

  // Once it reads, every byte arrives, in order, and the ring empties as it goes.
  f.sink->stall(false);
  ASSERT_TRUE(wait_until([&] { return seen(f.sink->got()).eof_next >= 0; }, 30s));
  sender.join();
  auto s = seen(f.sink->got());
  EXPECT_EQ(joined(s.data), body);
  for (std::size_t i = 0; i < s.seqs.size(); ++i) ASSERT_EQ(s.seqs[i], i);
  EXPECT_EQ(f.held_at_b(), 0u);
  f.a->stop();
  f.b->stop();
}

// A stream that answers no web fetch is bounded: b asks with another record and holds a
// few chunks at most, so a's answer waits on b's window until its bound ends it.
TEST(HostStreams, ASendCutShortByItsBoundEndsTheStreamWithoutAHole) {
  Fetch f(4s, "{\"kind\":\"ping\"}\n", 4);
  ASSERT_TRUE(f.a && f.b && f.at_a);
  EXPECT_FALSE(f.b->shared().streams.at(f.at_b)->paced());
  const auto body = pattern(8u << 20);
  auto r = f.a->send_on_stream(f.at_a, body, false);
  ASSERT_FALSE(r) << "the stalled reader holds the sender past its bound";
  EXPECT_FALSE(f.a->send_on_stream(f.at_a, "tail", true)) << "nothing follows a write cut short";
  f.sink->stall(false);
  std::string got;
  ASSERT_TRUE(wait_until([&] {
    auto d = f.b->drain_stream(f.at_b);
    if (d) got += d->first;
    return d && d->second;
  }, 30s));
  EXPECT_LT(got.size(), body.size());
  EXPECT_EQ(got, body.substr(0, got.size())) << "what arrived is the start of the body, with no hole";
  f.a->stop();
  f.b->stop();
}

// However many bulk streams this node holds open to a peer, a message still gets one:
// a bulk open leaves the connection's last 16 streams to the urgent ones. One that gets
// none within the bound from a peer that answers says so, and not that it is unresponsive.
TEST(HostStreams, BulkStreamsLeaveTheLastStreamsToMessages) {
  auto a = start(), b = start({.bound = 1500ms});
  ASSERT_TRUE(a && b);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  for (int i = 0; i < 112; ++i) {
    auto s = b->open_stream(d->conn_id, StreamLifetime::Durable);
    ASSERT_TRUE(s) << i << ": " << s.error().message;
    ASSERT_TRUE(b->send_on_stream(*s, "{\"kind\":\"notif\"}\n", false));
  }
  const auto held = [](const HostError& e) {
    return names_no_stream(e.message) && !names_past_bound(e.message) &&
           e.message.find("unresponsive") == std::string::npos;
  };
  auto bulk = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_FALSE(bulk) << "a bulk stream took one of the last 16";
  EXPECT_TRUE(held(bulk.error())) << bulk.error().message;
  for (int i = 0; i < 16; ++i) {
    auto s = b->open_stream(d->conn_id, StreamLifetime::Durable, true);
    ASSERT_TRUE(s) << "message " << i << ": " << s.error().message;
  }
  auto past = b->open_stream(d->conn_id, StreamLifetime::Durable, true);
  ASSERT_FALSE(past) << "past every stream the peer allows";
  EXPECT_TRUE(held(past.error())) << past.error().message;
  a->stop();
  b->stop();
}

TEST(HostDial, PresenceAnnouncesConnectionsComingAndGoing) {
  auto a = start(), b = start(Options{.reuse = false});
  ASSERT_TRUE(a && b);
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(a->attach_presence_subscriber(sink, 0));
  auto d1 = b->dial(host_key_only(a->own_node_hex()));
  auto d2 = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(d1->conn_id, d2->conn_id) << "no de-duplication by peer";
  ASSERT_TRUE(sink->wait_count(2));
  auto first = wire::read_payload<msg::NetPresenceEvent>(sink->got()[0]).value();
  EXPECT_EQ(first.seq, 0u);
  EXPECT_EQ(first.change, "connected");
  EXPECT_EQ(first.remote_id_hex, b->own_node_hex());
  // Either loopback family may win the dial (the second starts when the first is slow).
  auto ip = first.remote_addr.get()["addrs"][0]["Ip"].get<std::string>();
  EXPECT_TRUE(ip.starts_with("127.0.0.1:") || ip.starts_with("[::1]:")) << ip;
  // A stream b opened on a connection that then ends goes with it.
  auto s = b->open_stream(d1->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(s);
  b->dial_ledger_record(msg::Minter::Cli, 9, d1->conn_id);
  EXPECT_EQ(b->dial_ledger_get(msg::Minter::Cli, 9), d1->conn_id);
  a->stop();
  // A connection leaves the table first and is announced gone last, once its streams and
  // ledger entry are gone too: the announcements are what is waited for.
  ASSERT_TRUE(wait_until([&] { return b->conn_count() == 0 && kinds(*b).size() >= 4; }, 20s)) << kinds(*b).size();
  EXPECT_EQ(kinds(*b), (std::vector<std::string>{"connected", "connected", "disconnected", "disconnected"}));
  auto last = b->shared().presence.history().back();
  EXPECT_FALSE(last.reason);
  EXPECT_TRUE(last.remote_addr.get().is_null());
  EXPECT_EQ(b->stream_counts().first, 0u);
  EXPECT_FALSE(b->dial_ledger_get(msg::Minter::Cli, 9)) << "the ledger forgets a connection no longer held";
  EXPECT_EQ(b->dial_ledger_ended(msg::Minter::Cli, 9), "it ended");
  EXPECT_EQ(b->ledger_sizes(), 0u);
  // Ids are never reused.
  auto c = start();
  auto d3 = b->dial(host_key_only(c->own_node_hex()));
  ASSERT_TRUE(d3) << d3.error();
  EXPECT_EQ(d3->conn_id, 3u);
  b->stop();
  c->stop();
}

// A dial takes the newest open connection to the peer, whoever dialled it; one that a
// newer connection superseded, or that the peer closed, is passed over for a new dial.
TEST(HostDial, ADialTakesThePeersKeptConnectionUntilItEnds) {
  auto a = start(), b = start();
  ASSERT_TRUE(a && b);
  auto d1 = b->dial(host_key_only(a->own_node_hex()));
  auto d2 = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d2->conn_id, d1->conn_id);
  EXPECT_EQ(d2->remote_id_hex, a->own_node_hex());
  EXPECT_EQ(kinds(*b), std::vector<std::string>{"connected"});
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));
  // The acceptor's dial is answered by what the peer dialled: no handshake of its own,
  // and its stream carries to the peer.
  auto back = a->dial(host_key_only(b->own_node_hex()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(b->conn_count(), 1u);
  EXPECT_EQ(kinds(*a), std::vector<std::string>{"connected"});
  // Whether a stream `from` opens on `conn` with `text` reaches `to`.
  const auto carries = [](NetHost& from, NetHost& to, std::uint64_t conn, const std::string& text) {
    auto s = from.open_stream(conn, StreamLifetime::Durable);
    if (!s || !from.send_on_stream(*s, text + "\n", true)) return false;
    return wait_until([&] {
      for (auto& info : to.list_streams())
        if (to.stream_opener(info.stream_id).opener == text) return true;
      return false;
    }, 10s);
  };
  EXPECT_TRUE(carries(*a, *b, back->conn_id, "back"));
  EXPECT_EQ(b->dial(host_key_only(a->own_node_hex()))->conn_id, d1->conn_id);

  auto conn_at = [](NetHost& h, std::uint64_t id) {
    std::lock_guard g(h.shared().conns_mu);
    return h.shared().conns.at(id).connection.value();
  };
  {
    std::lock_guard g(b->shared().conns_mu);
    b->shared().conns.at(d1->conn_id).superseded = true;
  }
  auto d3 = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d3) << d3.error();
  EXPECT_NE(d3->conn_id, d1->conn_id) << "a superseded connection is not handed out";
  EXPECT_EQ(b->dial(host_key_only(a->own_node_hex()))->conn_id, d3->conn_id);

  // The peer ends the kept one: the next dial connects anew, and its stream carries.
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 2; }, 10s));
  std::uint64_t a_side = 0;
  {
    std::lock_guard g(a->shared().conns_mu);
    a_side = a->shared().conns.rbegin()->first;
  }
  conn_at(*a, a_side).close(0, "done with it");
  ASSERT_TRUE(wait_until([&] { return !b->conn_remote_id(d3->conn_id); }, 10s));
  auto d4 = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d4) << d4.error();
  EXPECT_NE(d4->conn_id, d3->conn_id);
  EXPECT_NE(d4->conn_id, d1->conn_id);
  EXPECT_TRUE(carries(*b, *a, d4->conn_id, "after"));

  // Once this node's seeds change (a rotation), the next dial proves anew with them.
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(1);
  Options rotating;
  rotating.seeds = [epoch] {
    SubnetSeed s;
    s.name = "mesh";
    s.epoch = epoch->load();
    return std::vector<SubnetSeed>{s};
  };
  auto r = start(std::move(rotating));
  ASSERT_TRUE(r);
  auto r1 = r->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(r->dial(host_key_only(a->own_node_hex()))->conn_id, r1->conn_id);
  epoch->store(2);
  auto r2 = r->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_NE(r2->conn_id, r1->conn_id);
  EXPECT_EQ(r->dial(host_key_only(a->own_node_hex()))->conn_id, r2->conn_id);
  r->stop();

  // Off, each dial connects anew.
  auto c = start(Options{.reuse = false});
  ASSERT_TRUE(c);
  auto c1 = c->dial(host_key_only(a->own_node_hex()));
  auto c2 = c->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(c1->conn_id, c2->conn_id);
  a->stop();
  b->stop();
  c->stop();
}

// B dials A through a relay that holds each datagram for `delay`; from then on only one
// in `pass_one_in` of A's datagrams passes (0: all). Each of `redials` dials once the
// connection has gone quiet for a moment must take it rather than a handshake of its own.
void redials_take_the_kept_connection(std::chrono::milliseconds delay, unsigned pass_one_in, int redials) {
  auto a = start(Options{.v4_only = true}), b = start(Options{.v4_only = true, .discovery = false});
  ASSERT_TRUE(a && b);
  std::string to_a;
  for (const auto& l : a->local_addrs())
    if (l.starts_with("127.0.0.1:")) to_a = l;
  ASSERT_FALSE(to_a.empty());
  SlowRelay relay(to_a, delay);
  const auto via_relay = [&] {
    auto json = nlohmann::ordered_json{{"id", a->own_node_hex()}, {"addrs", {{{"Ip", relay.addr()}}}}};
    return msg::read_node_address(proto::json::JsonValue(json)).value();
  };
  auto first = b->dial(via_relay());
  ASSERT_TRUE(first) << first.error();
  const auto conn = [&] {
    std::lock_guard g(b->shared().conns_mu);
    return b->shared().conns.at(first->conn_id).connection.value();
  }();
  relay.pass_from_server_one_in(pass_one_in);
  for (int i = 0; i < redials; ++i) {
    ASSERT_TRUE(wait_until([&] { return conn.quiet_for() > 500ms; }, 30s)) << i;
    auto again = b->dial(via_relay());
    ASSERT_TRUE(again) << i << ": " << again.error();
    EXPECT_EQ(again->conn_id, first->conn_id) << i;
  }
  EXPECT_EQ(b->conn_count(), 1u);
  a->stop();
  b->stop();
}

// A kept connection gone quiet for a moment, on a link whose round trips take longer
// than a second, still answers, only late: a dial takes it rather than a handshake of its
// own, which a full link would drown.
TEST(HostDial, ADialTakesAKeptConnectionWhoseRoundTripsAreLong) { redials_take_the_kept_connection(700ms, 0, 1); }

// Behind a queue that drops most of the peer's packets, a kept connection that stands is
// the peer's: a dial waits for an answer as long as the connection itself would, and
// takes it rather than a handshake of its own across that queue.
TEST(HostDial, ADialTakesAKeptConnectionMostOfWhosePeersPacketsAreLost) {
  redials_take_the_kept_connection(300ms, 3, 8);
}

// Where each side was proven is kept before the connection is announced: the acceptor
// learns the dialler's address even though it never dialled it (a peer back on a new port).
TEST(HostDial, BothSidesKeepTheAddressTheOtherWasProvenAt) {
  struct Kept {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> rows;
    void add(std::string_view node, const proto::json::JsonValue& addr) {
      std::lock_guard g(mu);
      rows.emplace_back(std::string(node), addr.get()["addrs"][0]["Ip"].get<std::string>());
    }
    std::size_t size() {
      std::lock_guard g(mu);
      return rows.size();
    }
  };
  auto at_a = std::make_shared<Kept>(), at_b = std::make_shared<Kept>();
  Options oa, ob;
  oa.record_addr = [at_a](std::string_view n, const proto::json::JsonValue& v) { at_a->add(n, v); };
  ob.record_addr = [at_b](std::string_view n, const proto::json::JsonValue& v) { at_b->add(n, v); };
  auto a = start(std::move(oa)), b = start(std::move(ob));
  ASSERT_TRUE(a && b);
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(a->attach_presence_subscriber(sink, 0));
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(sink->wait_count(1));
  // The event is out only once the address is kept.
  ASSERT_EQ(at_a->size(), 1u);
  EXPECT_EQ(at_a->rows[0].first, b->own_node_hex());
  auto announced = wire::read_payload<msg::NetPresenceEvent>(sink->got()[0]).value();
  EXPECT_EQ(at_a->rows[0].second, announced.remote_addr.get()["addrs"][0]["Ip"].get<std::string>());
  // The dialler keeps the address it reached, one of the acceptor's own.
  ASSERT_EQ(at_b->size(), 1u);
  EXPECT_EQ(at_b->rows[0].first, a->own_node_hex());
  const auto port = at_b->rows[0].second.substr(at_b->rows[0].second.rfind(':'));
  EXPECT_TRUE(joined(a->local_addrs()).find(port) != std::string::npos) << at_b->rows[0].second;
  a->stop();
  b->stop();

  // An acceptor that refuses the proof keeps nothing of the dialler.
  auto kept = std::make_shared<Kept>();
  Options refusing;
  refusing.proofs = {refused(), refused()};
  refusing.record_addr = [kept](std::string_view n, const proto::json::JsonValue& v) { kept->add(n, v); };
  auto c = start(std::move(refusing)), e = start();
  ASSERT_TRUE(c && e);
  (void)e->dial(host_key_only(c->own_node_hex()));
  // The acceptor's close reaches the dialler once the refusal is done.
  EXPECT_TRUE(wait_until([&] { return e->conn_count() == 0 && c->unproven_now() == 0; }, 20s));
  EXPECT_EQ(c->conn_count(), 0u);
  EXPECT_EQ(kept->size(), 0u);
  c->stop();
  e->stop();
}

// The rows a host holds for `peer`: conn id -> superseded.
std::map<std::uint64_t, bool> rows_of(NetHost& h, const std::string& peer) {
  std::map<std::uint64_t, bool> out;
  std::lock_guard g(h.shared().conns_mu);
  for (auto& [id, row] : h.shared().conns)
    if (row.remote_id_hex == peer) out[id] = row.superseded;
  return out;
}

// With reuse off each dial makes a connection of its own; the dialler keeps the latest
// and closes the ones before it once nothing uses them, and a subscribed stream keeps
// one open.
TEST(HostSupersede, ANewerDialClosesTheOlderOnceNothingUsesThem) {
  Options o;
  o.bound = 2s;
  o.reuse = false;
  auto a = start(), b = start(std::move(o));
  ASSERT_TRUE(a && b);
  auto d1 = b->dial(host_key_only(a->own_node_hex()));
  auto d2 = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d1 && d2);
  auto s = b->open_stream(d2->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(s) << s.error().message;
  auto reading = std::make_shared<FakeSink>();
  ASSERT_TRUE(b->attach_stream_subscriber(*s, reading, 0));
  auto d3 = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d3) << d3.error();

  const auto peer = a->own_node_hex();
  using Rows = std::map<std::uint64_t, bool>;
  ASSERT_TRUE(wait_until([&] { return rows_of(*b, peer) == Rows{{d2->conn_id, true}, {d3->conn_id, false}}; }, 20s))
      << "the first goes, the one being read stays";
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 2; }, 20s)) << "the acceptor sees it closed";
  EXPECT_TRUE(b->release_stream_subscriber(*s, reading->key()));
  ASSERT_TRUE(wait_until([&] { return rows_of(*b, peer) == Rows{{d3->conn_id, false}}; }, 20s));
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 20s));
  EXPECT_TRUE(rows_of(*a, b->own_node_hex()).size() == 1u && !rows_of(*a, b->own_node_hex()).begin()->second)
      << "the acceptor never ends what it was dialled with";
  auto s3 = b->open_stream(d3->conn_id, StreamLifetime::Durable);
  EXPECT_TRUE(s3) << "the latest still carries streams";
  a->stop();
  b->stop();
}

// A superseded connection that carries a request sent whole stays until the peer has
// ended its answer, though nobody reads the answer yet; one beside it that carries
// nothing, dialled after that request went, goes first.
TEST(HostSupersede, ARequestAwaitingItsAnswerKeepsItsSupersededConnection) {
  auto a = start(), b = start(Options{.bound = 2s, .reuse = false});
  ASSERT_TRUE(a && b);
  const auto peer = a->own_node_hex();
  auto asking = b->dial(host_key_only(peer));
  ASSERT_TRUE(asking) << asking.error();
  auto s = b->open_stream(asking->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(b->send_on_stream(*s, "ask\n", true));
  auto empty = b->dial(host_key_only(peer));
  auto latest = b->dial(host_key_only(peer));
  ASSERT_TRUE(empty && latest);

  using Rows = std::map<std::uint64_t, bool>;
  ASSERT_TRUE(wait_until([&] { return !rows_of(*b, peer).contains(empty->conn_id); }, 20s)) << "the empty one goes";
  EXPECT_EQ(rows_of(*b, peer), (Rows{{asking->conn_id, true}, {latest->conn_id, false}}))
      << "the one awaiting its answer stays";

  // The peer answers: once the answer has ended, nothing holds the connection.
  std::optional<std::uint64_t> at_a;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& info : a->list_streams())
      if (!info.initiated_locally && info.finished) at_a = info.stream_id;
    return at_a.has_value();
  }, 20s));
  ASSERT_TRUE(a->send_on_stream(*at_a, "answer\n", true));
  EXPECT_TRUE(wait_until([&] { return rows_of(*b, peer) == Rows{{latest->conn_id, false}}; }, 20s));
  a->stop();
  b->stop();
}

// Two nodes that dial each other at once keep both connections: neither side ends one
// the other dialled, so they never end the pair between them.
TEST(HostSupersede, CrossedDialsBothStay) {
  auto a = start(Options{.reuse = false}), b = start(Options{.reuse = false});
  ASSERT_TRUE(a && b);
  auto ab = a->dial(host_key_only(b->own_node_hex()));
  auto ba = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(ab && ba);
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 2 && b->conn_count() == 2; }, 20s));
  for (auto& [id, superseded] : rows_of(*a, b->own_node_hex())) EXPECT_FALSE(superseded) << id;
  for (auto& [id, superseded] : rows_of(*b, a->own_node_hex())) EXPECT_FALSE(superseded) << id;
  a->stop();
  b->stop();
}

// A peer that comes back under its key on another port and dials in: what led to the
// socket it had before (dialled or accepted) is superseded and closed.
TEST(HostSupersede, APeerBackOnAnotherPortSupersedesItsOldConnections) {
  Options oa, o1, o2;
  oa.bound = 2s;
  auto key = proto::identity::generate_keypair();
  o1.key = o2.key = key;
  oa.v4_only = o1.v4_only = o2.v4_only = true;
  oa.reuse = o1.reuse = false;
  auto a = start(std::move(oa));
  auto before = start(std::move(o1));
  ASSERT_TRUE(a && before);
  const auto peer = before->own_node_hex();
  auto out = a->dial(host_key_only(peer));
  auto in = before->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(out && in);
  ASSERT_TRUE(wait_until([&] { return rows_of(*a, peer).size() == 2; }, 20s));

  auto after = start(std::move(o2));
  ASSERT_TRUE(after);
  ASSERT_NE(after->local_addrs(), before->local_addrs());
  auto back = after->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(wait_until([&] { return before->conn_count() == 0; }, 20s)) << "the old process's connections end";
  EXPECT_TRUE(wait_until([&] { return rows_of(*a, peer).size() == 1; }, 20s));
  EXPECT_EQ(after->conn_count(), 1u);
  a->stop();
  before->stop();
  after->stop();
}

TEST(HostDial, ARefusedProofLeavesNoRowOnEitherSide) {
  struct Case {
    std::string name;
    SeedProofs dialer_side, acceptor_side;
    bool closes_on_accept = false;
  } cases[] = {
      {"acceptor answers no", {offering_dialer(), nullptr}, {nullptr, answering_acceptor(false)}},
      {"dialer finds nothing proven", {refused(), nullptr}, {nullptr, proven()}},
      {"no proof in the build", {nullptr, nullptr}, {nullptr, nullptr}, true},
  };
  for (auto& c : cases) {
    auto a = start({.proofs = c.acceptor_side}), b = start({.proofs = c.dialer_side});
    ASSERT_TRUE(a && b);
    auto d = b->dial(host_key_only(a->own_node_hex()));
    ASSERT_FALSE(d) << c.name;
    // An acceptor that closes at once may overtake the end of the dialler's handshake:
    // then the dial fails with the peer's close instead.
    if (!c.closes_on_accept || d.error() != "connect failed: closed by peer: 0 ()") {
      EXPECT_EQ(d.error(), "seed-proof failed: peer is not a subnet member") << c.name;
    }
    EXPECT_EQ(b->conn_count(), 0u) << c.name;
    EXPECT_TRUE(kinds(*b).empty()) << c.name << ": no presence event";
    // The acceptor may have taken a connection its dialer then dropped; it goes again.
    EXPECT_TRUE(wait_until([&] { return a->conn_count() == 0 && a->unproven_now() == 0; }, 10s)) << c.name;
    a->stop();
    b->stop();
  }
  // The same exchange with a "yes" registers on both sides.
  auto a = start({.proofs = {nullptr, answering_acceptor(true)}}), b = start({.proofs = {offering_dialer(), nullptr}});
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));
  EXPECT_TRUE(a->list_streams().empty()) << "the proof's own stream is not held";
  a->stop();
  b->stop();
}

// A stand-in for the catch-up after the proof, through the context the host hands it:
// the dialer shows its own rows, then merges the peer's frame when the peer `answered`;
// the acceptor merges the dialer's frame, then shows its own.
SeedProof catching_up(bool dialer, bool answered, RosterPayload frame) {
  return [=](const proto::identity::PublicKey&, quic::Connection&, const std::vector<SubnetSeed>&,
             const std::optional<ProofContext>& ctx, const proto::json::JsonValue& addr, StageLabel&,
             std::chrono::steady_clock::time_point) -> std::optional<ProvenSubnets> {
    const ProvenSubnets set{"mesh"};
    if (!ctx) return std::nullopt;
    if (!dialer) ctx->roster_merge("peer", frame);
    (void)ctx->roster_offer(set, addr);
    if (dialer && answered) ctx->roster_merge("peer", frame);
    return set;
  };
}

// What each side takes the other to hold after the proof: this node's epoch of each
// subnet the peer proved, the removals and readmissions of the peer's frame and, on the
// dialling side only and only once the peer answered, those it showed the peer itself.
TEST(HostHeld, EachSideKnowsWhatThePeersCatchUpShowed) {
  using Mark = PeerHeld::Mark;
  auto seeds = [] {
    std::vector<SubnetSeed> out(2);
    out[0].name = "mesh";
    out[0].epoch = 7;
    out[1].name = "ops";
    out[1].epoch = 3;
    return out;
  };
  auto shows = [](std::string node, std::string stamp) {
    ProofContext ctx;
    ctx.roster_offer = [=](const std::set<std::string>&, const proto::json::JsonValue&) {
      RosterPayload p;
      p.tombstones.push_back({node, "mesh", stamp});
      return p;
    };
    return ctx;
  };
  RosterPayload from_b, from_a;
  from_b.tombstones.push_back({"c", "mesh", "30"});
  from_a.tombstones.push_back({"d", "mesh", "40"});
  from_a.readmissions.push_back({"e", "mesh", "50"});
  struct Case {
    bool answered;
    std::set<Mark> b_sees;
  } cases[] = {
      {true, {{"mesh", "b", "20", false}, {"mesh", "d", "40", false}, {"mesh", "e", "50", true}}},
      {false, {}},
  };
  for (const auto& c : cases) {
    auto a = start({.proofs = {nullptr, catching_up(false, true, from_b)}, .seeds = seeds});
    auto b = start({.proofs = {catching_up(true, c.answered, from_a), nullptr}, .seeds = seeds});
    ASSERT_TRUE(a && b);
    a->set_proof_context(shows("a", "10"));
    b->set_proof_context(shows("b", "20"));
    auto d = b->dial(host_key_only(a->own_node_hex()));
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(wait_until([&] { return a->peers_held().size() == 1; }, 10s));
    const auto b_held = b->peers_held().at(a->own_node_hex());
    const auto a_held = a->peers_held().at(b->own_node_hex());
    EXPECT_EQ(b_held.marks, c.b_sees) << c.answered;
    EXPECT_EQ(a_held.marks, (std::set<Mark>{{"mesh", "c", "30", false}})) << c.answered;
    for (const auto* h : {&a_held, &b_held})
      EXPECT_EQ(h->epochs, (std::map<std::string, std::uint64_t>{{"mesh", 7}})) << c.answered;
    a->stop();
    b->stop();
  }
}

// A removal is seen held with the epoch the peer's catch-up showed it made under (the
// roster frame shows it bare, the frame after the readmissions with its epoch) or, on the
// dialling side, with the one this node showed: a peer that showed another epoch, or
// none, still lacks the one this node holds.
TEST(HostHeld, APeerHoldsARemovalWithTheEpochItsCatchUpShowed) {
  using Mark = PeerHeld::Mark;
  using store::Tombstone;
  auto seeds = [] {
    std::vector<SubnetSeed> out(1);
    out[0].name = "mesh";
    out[0].epoch = 4;
    return out;
  };
  RosterPayload from_a;
  from_a.tombstones = {{"c", "mesh", "30"}, {"c", "mesh", "30", 4}, {"d", "mesh", "40"}};
  ProofContext a_shows, b_shows;
  a_shows.roster_offer = [](const std::set<std::string>&, const proto::json::JsonValue&) { return RosterPayload{}; };
  b_shows.roster_offer = [](const std::set<std::string>&, const proto::json::JsonValue&) {
    RosterPayload p;
    p.tombstones.push_back({"e", "mesh", "50", 5});
    return p;
  };
  auto a = start({.proofs = {nullptr, catching_up(false, true, {})}, .seeds = seeds});
  auto b = start({.proofs = {catching_up(true, true, from_a), nullptr}, .seeds = seeds});
  ASSERT_TRUE(a && b);
  b->set_proof_context(b_shows);
  a->set_proof_context(a_shows);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  const auto held = b->peers_held().at(a->own_node_hex());
  struct Case {
    Tombstone here;
    bool held;
  } cases[] = {
      {{"c", "mesh", "30", 4}, true},   {{"c", "mesh", "30", 5}, false}, {{"c", "mesh", "30"}, true},
      {{"d", "mesh", "40"}, true},      {{"d", "mesh", "40", 4}, false}, {{"e", "mesh", "50", 5}, true},
      {{"e", "mesh", "50", 4}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(held.marks.contains(Mark::of(c.here)), c.held) << c.here.pubkey_hex << "@" << c.here.epoch;
  a->stop();
  b->stop();
}

// A peer the membership stops counting loses every connection it holds with this node,
// those it dialled and those dialled to it, with the streams on them; a connection it
// makes afterwards is closed as soon as it is registered. Other peers keep theirs.
TEST(HostMembers, ARemovedPeerLosesItsConnectionsAndStreamsAndCannotComeBack) {
  auto removed = std::make_shared<std::atomic<bool>>(false);
  auto b_key = proto::identity::generate_keypair();
  const auto b_hex = proto::identity::to_hex(b_key.public_key());
  // a counts b until it is removed; it dials a connection of its own beside b's.
  auto a = start({.reuse = false, .member_check = counts_until_removed(removed, b_hex)});
  auto b = start({.key = b_key}), c = start();
  ASSERT_TRUE(a && b && c);

  auto kept = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(kept) << kept.error();
  auto held = b->open_stream(kept->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(held && b->send_on_stream(*held, "{\"kind\":\"attach\"}\n", false));
  ASSERT_TRUE(wait_until([&] { return a->list_streams().size() == 1; }, 10s));
  ASSERT_TRUE(a->dial(host_key_only(b->own_node_hex())));
  auto other = c->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(other) << other.error();
  // Each row's arrival told too: a row is counted a moment before it is announced.
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 3 && b->conn_count() == 2 && kinds(*a).size() == 3; }, 10s));
  EXPECT_TRUE(a->close_removed_peers().empty()) << "nobody removed yet";

  removed->store(true);
  EXPECT_EQ(a->close_removed_peers(), (std::vector<std::string>{b_hex, b_hex}));
  EXPECT_EQ(a->conn_count(), 1u) << "dropped at once, not when the close is heard";
  EXPECT_TRUE(a->list_streams().empty());
  // b hears the close: its kept connection and the stream on it are gone.
  EXPECT_TRUE(wait_until([&] { return b->conn_count() == 0; }, 10s));
  EXPECT_FALSE(b->send_on_stream(*held, "next frame\n", false));
  EXPECT_EQ(kinds(*a), (std::vector<std::string>{"connected", "connected", "connected", "disconnected",
                                                 "disconnected"}))
      << "each row announced gone once";

  // A new connection from b is closed as it is registered, and nothing it sends is held.
  if (auto again = b->dial(host_key_only(a->own_node_hex())); again)
    if (auto s = b->open_stream(again->conn_id, StreamLifetime::Durable)) (void)b->send_on_stream(*s, "x\n", true);
  EXPECT_TRUE(wait_until([&] { return b->conn_count() == 0; }, 10s));
  // b may be through before a has registered it, and closed it, on its side.
  EXPECT_TRUE(wait_until([&] { return a->conn_count() == 1u; }, 10s)) << a->conn_count();
  EXPECT_TRUE(a->list_streams().empty());

  // c was never removed: its connection still carries.
  auto s = c->open_stream(other->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(s && c->send_on_stream(*s, "{\"kind\":\"ping\"}\n", true));
  EXPECT_TRUE(wait_until([&] { return a->list_streams().size() == 1; }, 10s));
  for (auto& h : {a, b, c}) h->stop();
}

// A request the removed peer sent whole before its removal is answered before its
// connection closes, and the answer reaches it; a stream it opens meanwhile is not
// served; once the connection is gone, whoever waits on one of its streams is told the
// stream ended.
TEST(HostMembers, ARemovedPeerHearsTheAnswerToARequestItSentBeforeAndThenTheEnd) {
  auto removed = std::make_shared<std::atomic<bool>>(false);
  auto b_key = proto::identity::generate_keypair();
  const auto b_hex = proto::identity::to_hex(b_key.public_key());
  auto a = start({.member_check = counts_until_removed(removed, b_hex)});
  auto b = start({.key = b_key});
  ASSERT_TRUE(a && b);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  auto asked = b->open_stream(d->conn_id, StreamLifetime::Durable);
  auto waiting = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(asked && waiting);
  ASSERT_TRUE(b->send_on_stream(*asked, "{\"kind\":\"send\"}\n", true));
  ASSERT_TRUE(b->send_on_stream(*waiting, "{\"kind\":\"attach\"}\n", false));
  std::vector<msg::NetStreamInfo> listed;
  ASSERT_TRUE(wait_until([&] {
    listed = a->list_streams();
    return listed.size() == 2 && std::any_of(listed.begin(), listed.end(), [](auto& i) { return i.finished; });
  }, 10s));
  const auto request = std::find_if(listed.begin(), listed.end(), [](auto& i) { return i.finished; })->stream_id;
  auto reply = std::make_shared<FakeSink>(), ended = std::make_shared<FakeSink>();
  ASSERT_TRUE(b->attach_stream_subscriber(*asked, reply, 0));
  ASSERT_TRUE(b->attach_stream_subscriber(*waiting, ended, 0));

  removed->store(true);
  EXPECT_EQ(a->close_removed_peers(), std::vector<std::string>{b_hex});
  // Opened after the removal: never served.
  if (auto late = b->open_stream(d->conn_id, StreamLifetime::Durable)) (void)b->send_on_stream(*late, "x\n", true);
  ASSERT_TRUE(a->send_on_stream(request, "{\"outcome\":\"delivered\"}\n", true)) << "the request is still answerable";
  ASSERT_TRUE(wait_until([&] { return seen(reply->got()).eof_next >= 0; }, 10s));
  EXPECT_EQ(joined(seen(reply->got()).data), "{\"outcome\":\"delivered\"}\n");
  EXPECT_TRUE(wait_until([&] { return a->conn_count() == 0 && b->conn_count() == 0; }, 10s))
      << "closed once answered";
  EXPECT_TRUE(wait_until([&] { return seen(ended->got()).eof_next >= 0; }, 10s)) << "the end, not silence";
  EXPECT_EQ(a->list_streams().size(), 0u);
  EXPECT_EQ(kinds(*a), (std::vector<std::string>{"connected", "disconnected"}));
  a->stop();
  b->stop();
}

// A message a peer sent whole is still held once its connection ends, to be taken in
// and then retired; a message that never came whole, and a request of another kind, go
// with the connection.
TEST(HostStreams, AMessageThatCameWholeOutlivesItsConnectionUntilRetired) {
  auto a = start(), b = start();
  ASSERT_TRUE(a && b);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  const std::string message = "{\"target\":\"beta\",\"from\":\"x\",\"body\":\"hi\",\"op_id\":\"o1\"}\n";
  struct Sent {
    std::string line;
    bool finish;
  } sent[] = {{message, true},
              {"{\"target\":\"beta\",\"from\":\"x\",\"body\":\"cut", false},
              {"{\"kind\":\"ping\"}\n", true}};
  for (const auto& m : sent) {
    auto s = b->open_stream(d->conn_id, StreamLifetime::Durable);
    ASSERT_TRUE(s && b->send_on_stream(*s, m.line, m.finish));
  }
  ASSERT_TRUE(wait_until([&] {
    auto l = a->list_streams();
    return l.size() == 3 && std::count_if(l.begin(), l.end(), [](auto& i) { return i.finished; }) == 2 &&
           std::all_of(l.begin(), l.end(), [](auto& i) { return i.next_seq > 0; });
  }, 10s));

  b->stop();
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 0; }, 10s));
  auto kept = a->list_streams();
  ASSERT_EQ(kept.size(), 1u);
  const auto id = kept.front().stream_id;
  EXPECT_EQ(a->stream_opener(id).opener, message.substr(0, message.size() - 1));
  auto got = std::make_shared<FakeSink>();
  ASSERT_TRUE(a->attach_stream_subscriber(id, got, 0));
  ASSERT_TRUE(wait_until([&] { return seen(got->got()).eof_next >= 0; }, 10s));
  EXPECT_EQ(joined(seen(got->got()).data), message);
  EXPECT_TRUE(a->send_on_stream(id, "{\"outcome\":\"spooled\"}\n", true)) << "answered into nothing, not refused";
  EXPECT_TRUE(a->retire_stream_terminal(id));
  EXPECT_TRUE(a->list_streams().empty());
  a->stop();
}

// b writes a first record on a stream to a, whether a's process takes streams or holds
// them all: one as long as a message may be is pinned whole; one past the bound is
// answered at once with the refusal, b's write still ends, and a keeps nothing of it.
TEST(HostStreams, AFirstRecordUpToTheBoundIsPinnedAndOnePastItIsRefusedAtOnce) {
  for (bool taking : {false, true}) {
    SCOPED_TRACE(taking ? "a takes streams" : "a holds every stream");
    Options o;
    o.bound = 120s;
    auto a = start(o), b = start(o);
    ASSERT_TRUE(a && b);
    if (taking) a->set_stream_taker([](const StreamHead&) -> std::shared_ptr<StreamTaker> { return nullptr; });
    auto d = b->dial(host_key_only(a->own_node_hex()));
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));

    const std::string whole = "{\"target\":\"beta\",\"body\":\"" + std::string(3u << 20, 'm') + "\"}";
    auto s = b->open_stream(d->conn_id, StreamLifetime::Durable);
    ASSERT_TRUE(s && b->send_on_stream(*s, whole + "\n", true));
    std::uint64_t in = 0;
    ASSERT_TRUE(wait_until([&] {
      for (auto& i : a->list_streams())
        if (i.finished) in = i.stream_id;
      return in != 0;
    }, 60s));
    EXPECT_EQ(a->stream_opener(in).opener, whole);
    EXPECT_TRUE(a->retire_stream_terminal(in));

    auto t = b->open_stream(d->conn_id, StreamLifetime::Durable);
    ASSERT_TRUE(t);
    auto answer = std::make_shared<FakeSink>();
    ASSERT_TRUE(b->attach_stream_subscriber(*t, answer, 0));
    std::string past(kOpenerMax + 1, 'p');
    past.append("\nrest");
    bool written = false;
    std::thread writer([&] { written = b->send_on_stream(*t, past, true).has_value(); });
    ASSERT_TRUE(wait_until([&] { return seen(answer->got()).eof_next >= 0; }, 60s));
    writer.join();
    EXPECT_EQ(joined(seen(answer->got()).data), wire::encode_too_large_refusal(kOpenerMax));
    EXPECT_TRUE(written) << "what b still writes is read to its end";
    EXPECT_TRUE(a->list_streams().empty());
    ASSERT_TRUE(wait_until([&] { return a->stream_counts().first == 0; }, 60s)) << "the refused stream is forgotten";
    EXPECT_EQ(a->shared().conns.begin()->second.held_bytes->load(), 0u) << "its bytes are given back";
    a->stop();
    b->stop();
  }
}

// The peer answered (the connection came up), so the dial past its bound does not say
// the peer is unresponsive.
TEST(HostDial, AStalledProofEndsAtTheBound) {
  auto a = start({.proofs = {proven(), stalled()}, .bound = 1500ms});
  auto b = start({.proofs = {stalled(), proven()}, .bound = 1500ms});
  ASSERT_TRUE(a && b);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_FALSE(d);
  // The peer answers on its connection: the step it stands still at is held to three budgets.
  EXPECT_TRUE(d.error().starts_with("broker QUIC op: the peer answered, but the connection to it was not proven "
                                    "within the 4500ms bound (stage="))
      << d.error();
  EXPECT_FALSE(names_past_bound(d.error())) << d.error();
  EXPECT_EQ(b->conn_count(), 0u);
  // The acceptor's proof was bounded too: nothing is left proving.
  EXPECT_TRUE(wait_until([&] { return a->unproven_now() == 0; }, 10s));
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_TRUE(kinds(*a).empty());
  a->stop();
  b->stop();
}

TEST(HostAdmission, ConnectionsStillProvingAreCapped) {
  std::atomic<int> proving{0};
  // Every peer a member here: members' connections are held to the cap, strangers' to a share of it.
  auto a = start({.proofs = {proven(), stalled(&proving)},
                  .bound = 3s,
                  .unproven_cap = 2,
                  .member_check = counts_until_removed(std::make_shared<std::atomic<bool>>(false), "")});
  auto b = start({.proofs = {stalled(), proven()}, .bound = 3s});
  ASSERT_TRUE(a && b);
  std::vector<std::thread> dials;
  std::vector<std::string> results(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    dials.emplace_back([&, i] {
      auto d = b->dial(host_key_only(a->own_node_hex()));
      results[i] = d ? "" : d.error();
      ++done;
    });
  // The most proving at once, watched until every dial has its answer.
  std::size_t most = 0;
  EXPECT_TRUE(wait_until([&] {
    most = std::max(most, a->unproven_now());
    return done.load() == 4;
  }, 60s, 5ms));
  for (auto& t : dials) t.join();
  EXPECT_LE(most, 2u);
  // Two were held until the bound; the others were turned away without waiting for it.
  int held = 0;
  for (const auto& err : results) {
    EXPECT_FALSE(err.empty());
    if (err.find("within the 9s bound") != std::string::npos) ++held;
  }
  EXPECT_EQ(held, 2) << results[0] << "\n" << results[1] << "\n" << results[2] << "\n" << results[3];
  EXPECT_TRUE(wait_until([&] { return proving.load() == 0; }, 10s)) << "the acceptor's proofs ended at the bound";
  EXPECT_TRUE(wait_until([&] { return a->unproven_now() == 0; }, 10s));
  a->stop();
  b->stop();
}

TEST(HostSubmit, FailuresBecomeDialFailedEventsWithTheirStage) {
  std::mutex mu;
  std::vector<std::string> noted;
  int forgotten = 0;
  Options o{.bound = 1s};
  o.note_failed = [&](std::string_view hex, const proto::json::JsonValue&) {
    std::lock_guard g(mu);
    noted.emplace_back(hex);
  };
  o.forget_failed = [&](const proto::json::JsonValue&) {
    std::lock_guard g(mu);
    ++forgotten;
  };
  auto b = start(o);
  ASSERT_TRUE(b);

  // Nobody holds this key: the connect waits for an address until the bound.
  auto nobody = proto::identity::to_hex(proto::identity::generate_keypair().public_key());
  b->submit_dial(host_key_only(nobody), nobody);
  // An endpoint that does not speak the mesh protocol.
  auto other_key = proto::identity::generate_keypair();
  auto other = quic::Endpoint::bind(quic::BindConfig{other_key, {"other/0"}, {"127.0.0.1:0"}, true, false, std::nullopt});
  ASSERT_TRUE(other) << other.error().text;
  auto other_hex = other->id_hex();
  b->submit_dial(host_key_only(other_hex), other_hex);

  std::vector<msg::NetPresenceEvent> failed;
  ASSERT_TRUE(wait_until([&] {
    failed = b->shared().presence.history();
    return failed.size() == 2;
  }, 20s));
  std::map<std::string, msg::NetPresenceEvent> by_peer;
  for (auto& e : failed) by_peer[e.remote_id_hex] = e;
  auto& timeout = by_peer.at(nobody);
  EXPECT_EQ(timeout.change, "dial-failed");
  EXPECT_EQ(timeout.conn_id, 0u);
  EXPECT_EQ(timeout.reason, "stage=quic-connect: submit-dial exceeded the 1s bound (peer unresponsive)");
  EXPECT_EQ(timeout.remote_addr.get().value("id", ""), nobody);
  auto& alpn = by_peer.at(other_hex);
  ASSERT_TRUE(alpn.reason);
  EXPECT_TRUE(alpn.reason->starts_with("stage=alpn: connect failed: ")) << *alpn.reason;
  {
    std::lock_guard g(mu);
    EXPECT_EQ(noted.size(), 2u);
    EXPECT_EQ(forgotten, 0);
  }

  // A submitted dial that succeeds forgets the address and is announced as connected.
  auto a = start();
  b->submit_dial(host_key_only(a->own_node_hex()), a->own_node_hex());
  ASSERT_TRUE(wait_until([&] { return b->conn_count() == 1; }, 10s));
  EXPECT_EQ(kinds(*b).back(), "connected");
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard g(mu);
    return forgotten == 1;
  }, 5s));
  other->close();
  a->stop();
  b->stop();
}

// A submitted dial to a peer a connection to which stands, whichever side dialled it, is
// answered by that connection, wherever the address given leads: its "connected" comes
// again, with where the peer came from, and nothing is dialled. With reuse off it dials,
// as ever.
TEST(HostSubmit, APeerThatDialledThisNodeIsAnnouncedOverItsConnection) {
  // Where the peer no longer is: a port that was bound and let go.
  auto gone = quic::Endpoint::bind(
      quic::BindConfig{proto::identity::generate_keypair(), {"other/0"}, {"127.0.0.1:0"}, true, false, std::nullopt});
  ASSERT_TRUE(gone) << gone.error().text;
  const auto stale = gone->local_addrs().front();
  gone->close();
  const auto at_stale = [&](const std::string& hex) {
    auto json = nlohmann::ordered_json{{"id", hex}, {"addrs", {{{"Ip", stale}}}}};
    return msg::read_node_address(proto::json::JsonValue(json)).value();
  };
  const auto events_of = [](NetHost& h, const std::string& peer) {
    std::vector<msg::NetPresenceEvent> out;
    for (auto& e : h.shared().presence.history())
      if (e.remote_id_hex == peer) out.push_back(e);
    return out;
  };

  struct Case {
    std::string name;
    bool peer_dials;  // else this node dialled the connection
    bool reuse;
    bool announced;
  } cases[] = {
      {"the peer dialled it", true, true, true},
      {"this node dialled it", false, true, true},
      {"reuse is off", true, false, false},
  };
  for (const auto& c : cases) {
    auto a = start({.bound = 2s, .reuse = c.reuse}), b = start();
    ASSERT_TRUE(a && b);
    const auto peer = b->own_node_hex();
    auto d = c.peer_dials ? b->dial(host_key_only(a->own_node_hex())) : a->dial(host_key_only(peer));
    ASSERT_TRUE(d) << c.name << ": " << d.error();
    ASSERT_TRUE(wait_until([&] { return events_of(*a, peer).size() == 1; }, 10s)) << c.name;
    const auto first = events_of(*a, peer).front();

    a->submit_dial(at_stale(peer), peer);
    ASSERT_TRUE(wait_until([&] { return events_of(*a, peer).size() == 2; }, 20s)) << c.name;
    const auto second = events_of(*a, peer).back();
    if (c.announced) {
      EXPECT_EQ(second.change, "connected") << c.name;
      EXPECT_EQ(second.conn_id, first.conn_id) << c.name << ": the connection that stands";
      EXPECT_EQ(second.remote_addr, first.remote_addr) << c.name << ": where the peer came from";
      EXPECT_EQ(a->conn_count(), 1u) << c.name << ": nothing dialled";
    } else {
      // Dialled anew: the machine-local discovery directory still finds the peer.
      EXPECT_EQ(second.change, "connected") << c.name;
      EXPECT_NE(second.conn_id, first.conn_id) << c.name << ": a connection of its own";
    }
    a->stop();
    b->stop();
  }
}

// Counted where the dials run: the peer may still hold a given-up connection for a
// moment while the next dial arrives. The bounds leave a loaded machine's handshake room.
TEST(HostSubmit, AtMost24DialsRunAtOnce) {
  auto a = start({.proofs = {nullptr, stalled()}, .bound = 5s, .unproven_cap = 40});
  auto b = start({.proofs = {stalled(), nullptr}, .bound = 4s});
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 30; ++i) b->submit_dial(host_key_only(a->own_node_hex()), a->own_node_hex());
  std::size_t most = 0;
  bool drained = wait_until([&] {
    most = std::max(most, kDialPermits - b->dial_permits_free());
    return b->shared().presence.history().size() == 30;
  }, 60s, 20ms);
  ASSERT_TRUE(drained) << b->shared().presence.history().size() << " dial-failed events";
  EXPECT_EQ(most, kDialPermits) << "the first 24 hold their permits while the rest wait";
  // A waiting submitted dial's bound starts with its permit: every one ends at the
  // bound while proving (three budgets at the step it stands still at), none while waiting.
  for (auto& e : b->shared().presence.history())
    EXPECT_EQ(e.reason,
              "stage=seed-proof-recv: submit-dial: the peer answered, but the connection to it was not proven within "
              "the 12s bound");
  EXPECT_EQ(b->dial_permits_free(), kDialPermits);
  a->stop();
  b->stop();
}

TEST(HostAdmission, PairingConnectionsAreTurnedAwayAsBusy) {
  auto a = start();
  ASSERT_TRUE(a);
  auto ep = quic::Endpoint::bind(
      quic::BindConfig{proto::identity::generate_keypair(), {"qel-core/pair/0"}, {"127.0.0.1:0"}, true, false, std::nullopt});
  ASSERT_TRUE(ep) << ep.error().text;
  auto id = msg::parse_node_id(a->own_node_hex()).value();
  auto conn = ep->connect(id, {}, "qel-core/pair/0", std::chrono::steady_clock::now() + 10s);
  // The close may overtake the end of the handshake; either way the joiner sees why.
  if (!conn) {
    EXPECT_EQ(conn.error().text, "closed by peer: 1 (pairing busy)");
    // The refusal is carried as the peer's close, not only as its words.
    ASSERT_TRUE(conn.error().peer_close);
    EXPECT_EQ(conn.error().peer_close->cause, quic::CloseInfo::Cause::PeerApplication);
    EXPECT_EQ(conn.error().peer_close->code, 1u);
    EXPECT_EQ(conn.error().peer_close->reason, "pairing busy");
  } else {
    auto why = conn->closed(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->cause, quic::CloseInfo::Cause::PeerApplication);
    EXPECT_EQ(why->code, 1u);
    EXPECT_EQ(why->reason, "pairing busy");
  }
  EXPECT_EQ(a->conn_count(), 0u);
  ep->close();
  a->stop();
}

TEST(HostStop, EndsEveryThreadOfTheHost) {
  auto a = start(), b = start();
  ASSERT_TRUE(a && b);
  auto d = b->dial(host_key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  auto s = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(s);
  ASSERT_TRUE(b->send_on_stream(*s, "x\n", false));
  ASSERT_TRUE(b->attach_stream_subscriber(*s, std::make_shared<FakeSink>(), 0));
  ASSERT_TRUE(b->attach_presence_subscriber(std::make_shared<FakeSink>(), 0));
  auto pair = b->open_loopback_pair();
  ASSERT_TRUE(pair);
  EXPECT_GT(b->tasks_running(), 0u);
  b->stop();
  EXPECT_EQ(b->tasks_running(), 0u);
  auto late = b->dial(host_key_only(a->own_node_hex()));
  EXPECT_FALSE(late);
  a->stop();
  EXPECT_EQ(a->tasks_running(), 0u);
}

TEST(HostLoopback, PairsOfPipesOnTheNodesOwnRow) {
  auto h = start();
  ASSERT_TRUE(h);
  auto row = h->ensure_loopback_peer();
  EXPECT_EQ(h->ensure_loopback_peer().conn_id, row.conn_id);
  EXPECT_EQ(row.remote_id_hex, h->own_node_hex());
  EXPECT_TRUE(h->conn_remote_addr(row.conn_id).get().is_null());
  EXPECT_EQ(h->conn_count(), 1u);

  auto missing = h->open_stream(7, StreamLifetime::Durable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HostError::Kind::NotFound);
  EXPECT_EQ(missing.error().message, "no such conn 7");

  auto opener = h->open_stream(row.conn_id, StreamLifetime::ConnectionBound);
  ASSERT_TRUE(opener);
  auto listed = h->list_streams();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].stream_id + 1, *opener) << "the twin takes the lower id";
  EXPECT_FALSE(listed[0].initiated_locally);
  EXPECT_EQ(listed[0].lifetime, StreamLifetime::Durable);
  ASSERT_TRUE(h->send_on_stream(*opener, "hello\n", true));
  ASSERT_TRUE(wait_until([&] { return h->stream_opener(listed[0].stream_id).opener.has_value(); }, 5s));
  EXPECT_EQ(h->stream_opener(listed[0].stream_id).opener, "hello");

  auto pair = h->open_loopback_pair();
  ASSERT_TRUE(pair) << pair.error().message;
  auto [mine, twin] = *pair;
  EXPECT_EQ(twin + 1, mine);
  h->set_hold_limit(mine, 256);
  h->set_hold_limit(twin, 256);
  ASSERT_TRUE(h->send_on_stream(twin, "from the twin", false));
  std::string got;
  ASSERT_TRUE(wait_until([&] {
    got += h->drain_stream(mine)->first;
    return got == "from the twin";
  }, 5s));
  ASSERT_TRUE(h->send_on_stream(mine, "", true));
  ASSERT_TRUE(wait_until([&] { return h->drain_stream(twin)->second; }, 5s)) << "the finish reaches the twin";
  EXPECT_FALSE(h->drain_stream(999));

  // A retired stream is neither listed nor has an opener, but still counts as held.
  auto held = h->stream_counts().first;
  EXPECT_TRUE(h->retire_stream(listed[0].stream_id));
  EXPECT_FALSE(h->retire_stream(listed[0].stream_id));
  EXPECT_FALSE(h->stream_opener(listed[0].stream_id).held);
  EXPECT_EQ(h->stream_counts().first, held);
  EXPECT_FALSE(h->retire_stream_terminal(listed[0].stream_id));
  EXPECT_EQ(h->stream_counts().first, held - 1);

  // The stream-open ledger keeps only ids still held.
  h->open_ledger_record(msg::Minter::Pump, 1, *opener);
  h->open_ledger_record(msg::Minter::Pump, 2, 9999);
  EXPECT_EQ(h->open_ledger_get(msg::Minter::Pump, 1), *opener);
  EXPECT_FALSE(h->open_ledger_get(msg::Minter::Pump, 2));
  EXPECT_TRUE(h->retire_stream_terminal(*opener));
  EXPECT_FALSE(h->open_ledger_get(msg::Minter::Pump, 1));
  EXPECT_EQ(h->open_ledger_ended(msg::Minter::Pump, 1), "it was retired");
  EXPECT_FALSE(h->open_ledger_ended(msg::Minter::Pump, 2)) << "a stream it never held has no end here";
  h->stop();
}

TEST(HostLoopback, ATunnelStreamHoldsItsLimitAndNoMore) {
  auto h = start();
  ASSERT_TRUE(h);
  auto pair = h->open_loopback_pair();
  ASSERT_TRUE(pair);
  auto [mine, twin] = *pair;
  h->set_hold_limit(twin, 4);
  std::shared_ptr<HeldStream> t;
  {
    std::lock_guard g(h->shared().streams_mu);
    t = h->shared().streams.at(twin);
  }
  // Eight full chunks, each a letter of its own; the writer waits once the twin is full.
  std::string sent;
  for (int i = 0; i < 8; ++i) sent += std::string(kChunkMax, static_cast<char>('a' + i));
  std::thread writer([&] { EXPECT_TRUE(h->send_on_stream(mine, sent, true)); });
  ASSERT_TRUE(wait_until([&] { return t->ring_seqs().size() == 4; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t->ring_seqs().size(), 4u) << "the reader paused at the limit";
  EXPECT_EQ(t->ring_seqs().front(), 0u) << "nothing was dropped";
  std::string got;
  bool finished = false;
  ASSERT_TRUE(wait_until([&] {
    auto d = h->drain_stream(twin);
    got += d->first;
    finished = d->second;
    return finished;
  }, 10s));
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  h->stop();
}

}  // namespace
