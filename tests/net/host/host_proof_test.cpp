// Two hosts that run the real membership proof: a shared subnet seed lets the dial
// through on both sides, a seed of another subnet is refused with the dialer's text
// and leaves the acceptor without a row; over a link whose round trips pass the
// operation bound, the dial goes on while each of its steps moves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/host/host.hpp"
#include "net/host/loopback_host.hpp"
#include "net/quic/slow_relay.hpp"
#include "net/seedproof/exchange.hpp"
#include "support/wait.hpp"

using namespace qel;
using namespace qel::net::nethost;
using namespace std::chrono_literals;
namespace msg = qel::wire::msg;
using qel::test::wait_until;
using qel::net::nethost::testing::key_only;
using qel::net::nethost::testing::real_proofs;

namespace {

SubnetSeed subnet(std::string name, std::uint8_t fill) {
  SubnetSeed s;
  s.name = std::move(name);
  s.seed.fill(fill);
  s.epoch = 1;
  return s;
}

// `bound`: the operation bound. `v4_only`: one loopback socket, found by no discovery,
// so that a dial goes where it is told.
std::shared_ptr<NetHost> start(std::vector<std::pair<std::string, std::uint8_t>> subnets,
                               std::chrono::milliseconds bound = 10s, bool v4_only = false) {
  NetHostSettings s(proto::identity::generate_keypair());
  s.op_bound = bound;
  if (v4_only) {
    s.no_lan_discovery = true;
    s.bind = [](net::quic::BindConfig c) { return net::quic::Endpoint::bind(std::move(c)); };
  }
  s.mode = {BindMode::Kind::Loopback, 0};
  s.relay = RelayChoice::Disabled;
  s.seed_source = [subnets] {
    std::vector<SubnetSeed> out;
    for (auto& [name, fill] : subnets) out.push_back(subnet(name, fill));
    return out;
  };
  s.proofs = real_proofs();
  auto h = start_net_host(std::move(s));
  EXPECT_TRUE(h) << h.error();
  return h ? *h : nullptr;
}

TEST(HostWithTheSeedProof, MembersConnectAndStrangersAreRefused) {
  auto a = start({{"home", 7}, {"work", 9}});
  auto member = start({{"home", 7}});
  auto stranger = start({{"elsewhere", 7}});
  auto wrong_seed = start({{"home", 8}});
  ASSERT_TRUE(a && member && stranger && wrong_seed);

  auto d = member->dial(key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(member->shared().conns.at(d->conn_id).proven_subnets, ProvenSubnets{"home"});
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));
  {
    std::lock_guard g(a->shared().conns_mu);
    EXPECT_EQ(a->shared().conns.begin()->second.proven_subnets, ProvenSubnets{"home"});
    EXPECT_EQ(a->shared().conns.begin()->second.remote_id_hex, member->own_node_hex());
  }
  // The proof's stream is the proof's own: a's first held stream is the member's next one.
  auto s = member->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(s);
  ASSERT_TRUE(member->send_on_stream(*s, "{\"kind\":\"ping\"}\n", true));
  ASSERT_TRUE(wait_until([&] { return a->list_streams().size() == 1; }, 10s));

  for (auto* peer : {stranger.get(), wrong_seed.get()}) {
    auto refused = peer->dial(key_only(a->own_node_hex()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "seed-proof failed: peer is not a subnet member");
    EXPECT_EQ(peer->conn_count(), 0u);
  }
  // Once the acceptor has judged every proof, only the member holds a row.
  EXPECT_TRUE(wait_until([&] { return a->unproven_now() == 0; }, 10s));
  EXPECT_EQ(a->conn_count(), 1u) << "only the member holds a row";
  for (auto& h : {a, member, stranger, wrong_seed}) h->stop();
}

// Every step of the set-up takes a round trip of 1.4 s or more here, the handshake two:
// the whole is far past the operation bound, but no step stands still for it.
TEST(HostWithTheSeedProof, ADialOverALinkSlowerThanItsBoundGoesOnWhileEachStepMoves) {
  auto a = start({{"home", 7}}, 1500ms, true), b = start({{"home", 7}}, 1500ms, true);
  ASSERT_TRUE(a && b);
  std::string to_a;
  for (const auto& l : a->local_addrs())
    if (l.starts_with("127.0.0.1:")) to_a = l;
  ASSERT_FALSE(to_a.empty());
  net::quic::testing::SlowRelay relay(to_a, 700ms);
  auto json = nlohmann::ordered_json{{"id", a->own_node_hex()}, {"addrs", {{{"Ip", relay.addr()}}}}};
  auto d = b->dial(msg::read_node_address(proto::json::JsonValue(json)).value());
  ASSERT_TRUE(d) << d.error();
  {
    std::lock_guard g(b->shared().conns_mu);
    EXPECT_EQ(b->shared().conns.at(d->conn_id).proven_subnets, ProvenSubnets{"home"});
  }
  EXPECT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 30s));
  a->stop();
  b->stop();
}

}  // namespace
