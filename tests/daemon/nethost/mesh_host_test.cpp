// The broker's network requests over a real network host: two hosts on loopback (the
// broker's and a peer it dials by key), a fake membership proof, and the broker's
// answers as a client reads them — status, dials and opens repeated under one op id,
// sends, the reply read through a subscription, presence, and the clean-up when the
// subscribing connection ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/brain_requests.hpp"
#include "daemon/nethost/mesh_host.hpp"
#include "daemon/nethost/net_requests.hpp"
#include "daemon/session_fixture.hpp"
#include "proto/identity.hpp"
#include "support/wait.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
using namespace std::chrono_literals;
namespace msg = wire::msg;
namespace nh = net::nethost;
using nlohmann::ordered_json;

namespace {

nh::SeedProof proven() {
  return [](const proto::identity::PublicKey&, net::quic::Connection&, const std::vector<nh::SubnetSeed>&,
            const std::optional<nh::ProofContext>&, const proto::json::JsonValue&,
            nh::StageLabel&, std::chrono::steady_clock::time_point) -> std::optional<nh::ProvenSubnets> { return nh::ProvenSubnets{"mesh"}; };
}

std::shared_ptr<nh::NetHost> start_host() {
  nh::NetHostSettings s(proto::identity::generate_keypair());
  s.mode = {nh::BindMode::Kind::Loopback, 0};
  s.relay = nh::RelayChoice::Disabled;
  s.proofs = {proven(), proven()};
  auto h = nh::start_net_host(std::move(s));
  EXPECT_TRUE(h) << h.error();
  return h ? *h : nullptr;
}

proto::json::JsonValue key_only(const std::string& hex) {
  return proto::json::JsonValue(ordered_json{{"id", hex}, {"addrs", ordered_json::array()}});
}

std::string stream_bytes(client::BrokerClient& c, std::uint64_t stream_id, bool* ended) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + 15s;
  while (!*ended) {
    auto f = c.read_frame(end);
    if (!f) break;
    if (f->kind == msg::NetStreamData::kind) {
      auto d = wire::read_payload<msg::NetStreamData>(*f).value();
      if (d.stream_id == stream_id) out += d.data_b64.decode().value();
    } else if (f->kind == msg::NetStreamEof::kind) {
      *ended = true;
    }
  }
  return out;
}

class MeshHostTest : public SessionBrokerTest {
 protected:
  void SetUp() override {
    SessionBrokerTest::SetUp();
    host_ = start_host();
    peer_ = start_host();
    ASSERT_TRUE(host_ && peer_);
    nethost::register_net_handlers(*broker_, std::make_shared<MeshNetHost>(host_));
  }
  void TearDown() override {
    SessionBrokerTest::TearDown();
    if (host_) host_->stop();
    if (peer_) peer_->stop();
  }
  std::shared_ptr<nh::NetHost> host_, peer_;
};

TEST_F(MeshHostTest, StatusDialOpenSendAndTheReplyThroughASubscription) {
  auto c = client();
  auto status = client::net_status(c);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->node_id_hex, host_->own_node_hex());
  EXPECT_EQ(status->addr, host_->own_addr());
  EXPECT_EQ(status->conn_count, 0u);

  auto presence = client();
  ASSERT_TRUE(send<msg::NetPresenceSubscribeReq>(presence, proto::json::JsonValue(ordered_json{{"from_seq", 0}})));

  // A dial repeated under one op id answers the first connection.
  auto first = client::net_dial(c, key_only(peer_->own_node_hex()), 5, Minter::Pump);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->applied_now);
  EXPECT_EQ(first->remote_id_hex, peer_->own_node_hex());
  EXPECT_EQ(first->remote_addr.get().value("id", ""), peer_->own_node_hex());
  auto again = client::net_dial(c, key_only(peer_->own_node_hex()), 5, Minter::Pump);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(again->applied_now);
  EXPECT_EQ(again->conn_id, first->conn_id);
  EXPECT_EQ(host_->conn_count(), 1u) << "the repeat dialled nothing";
  auto connected = wait_for<msg::NetPresenceEvent>(presence);
  ASSERT_TRUE(connected);
  auto ev = wire::read_payload<msg::NetPresenceEvent>(*connected).value();
  EXPECT_EQ(ev.change, "connected");
  EXPECT_EQ(ev.conn_id, first->conn_id);

  // So does an open.
  auto opened = client::net_stream_open(c, first->conn_id, 7, Minter::Cli, msg::StreamLifetime::Durable);
  ASSERT_TRUE(opened) << opened.error().text;
  auto reopened = client::net_stream_open(c, first->conn_id, 7, Minter::Cli, msg::StreamLifetime::Durable);
  ASSERT_TRUE(reopened) << reopened.error().text;
  EXPECT_EQ(reopened->stream_id, opened->stream_id);
  EXPECT_FALSE(reopened->applied_now);
  EXPECT_EQ(host_->stream_counts().first, 1u);

  // A send repeated under one op id writes once.
  auto sent = client::net_stream_send(c, opened->stream_id, "{\"kind\":\"status\"}\n", 8, Minter::Cli, true);
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(*sent);
  EXPECT_TRUE((*sent)->applied_now);
  auto resent = client::net_stream_send(c, opened->stream_id, "{\"kind\":\"status\"}\n", 8, Minter::Cli, true);
  ASSERT_TRUE(resent && *resent);
  EXPECT_FALSE((*resent)->applied_now);

  std::vector<msg::NetStreamInfo> in;
  ASSERT_TRUE(qel::test::wait_until([&] { return !(in = peer_->list_streams()).empty(); }, 10s));
  // A drain takes what has arrived so far; the bytes and the end can come in separate drains.
  std::string got;
  ASSERT_TRUE(qel::test::wait_until([&] {
    auto d = peer_->drain_stream(in[0].stream_id);
    if (d) got += d->first;
    return d && d->second;
  }, 10s));
  EXPECT_EQ(got, "{\"kind\":\"status\"}\n");
  ASSERT_TRUE(peer_->send_on_stream(in[0].stream_id, "{\"outcome\":\"delivered\"}\n", true));

  ASSERT_TRUE(client::net_stream_subscribe(c, opened->stream_id, 0));
  bool ended = false;
  EXPECT_EQ(stream_bytes(c, opened->stream_id, &ended), "{\"outcome\":\"delivered\"}\n");
  EXPECT_TRUE(ended);
  auto after = client::net_status(c);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->streams_held, 1u);
  EXPECT_EQ(after->stream_seats, 1u);

  auto unknown = client::net_stream_open(c, 77, 9, Minter::Cli, msg::StreamLifetime::Durable);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text.find("net-stream-open failed: no such conn 77"), std::string::npos)
      << unknown.error().text;
}

// A client that ends: its seats go, its connection-bound stream is finished and retired,
// the durable stream it left unfinished is reset (its twin, the peer's side, is let go)
// and the one it finished stays for whoever reads its answer.
TEST_F(MeshHostTest, AnEndingClientDropsItsSeatsAndEndsItsStreams) {
  std::uint64_t bound_stream = 0, durable = 0, finished = 0;
  {
    auto c = client();
    auto loop = client::net_dial_loopback(c);
    ASSERT_TRUE(loop) << loop.error().text;
    EXPECT_EQ(loop->remote_id_hex, host_->own_node_hex());
    auto b = client::net_stream_open(c, loop->conn_id, 1, Minter::Cli, msg::StreamLifetime::ConnectionBound);
    auto d = client::net_stream_open(c, loop->conn_id, 2, Minter::Cli, msg::StreamLifetime::Durable);
    auto f = client::net_stream_open(c, loop->conn_id, 3, Minter::Cli, msg::StreamLifetime::Durable);
    ASSERT_TRUE(b && d && f);
    bound_stream = b->stream_id;
    durable = d->stream_id;
    finished = f->stream_id;
    ASSERT_TRUE(client::net_stream_send(c, finished, "{\"ask\":1}\n", 4, Minter::Cli, true));
    ASSERT_TRUE(net_stream_subscribe(c, durable, 0));
    auto presence = send<msg::NetPresenceSubscribeReq>(c, proto::json::JsonValue(ordered_json{{"from_seq", 0}}));
    ASSERT_TRUE(presence);
    ASSERT_TRUE(qel::test::wait_until([&] { return host_->stream_counts().second == 1; }, 5s));
    ASSERT_TRUE(qel::test::wait_until([&] { return host_->shared().presence.seat_taken(); }, 5s));
  }
  ASSERT_TRUE(qel::test::wait_until([&] { return host_->stream_counts().second == 0; }, 10s));
  ASSERT_TRUE(qel::test::wait_until([&] { return !host_->shared().presence.seat_taken(); }, 10s));
  EXPECT_FALSE(host_->stream_opener(bound_stream).held) << "the connection-bound stream is retired";
  EXPECT_FALSE(host_->stream_opener(durable).held) << "the unfinished durable stream is reset";
  EXPECT_TRUE(host_->stream_opener(finished).held) << "the finished one outlives its opener";
  // Its twin saw the finish; the unfinished one's twin is let go as reset.
  auto twin = bound_stream - 1;
  ASSERT_TRUE(qel::test::wait_until([&] {
    auto d = host_->drain_stream(twin);
    return d && d->second;
  }, 10s));
  EXPECT_TRUE(qel::test::wait_until([&] { return !host_->stream_opener(durable - 1).held; }, 10s));
  EXPECT_TRUE(host_->stream_opener(finished - 1).held);
}

}  // namespace
