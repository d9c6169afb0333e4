// Peer addresses, their JSON form and the endpoint's texts.
#include <gtest/gtest.h>

#include <thread>

#include "net/endpoint/endpoint.hpp"
#include "net/endpoint/peer_addr.hpp"
#include "proto/json.hpp"

namespace qel::net::endpoint {
namespace {

using proto::identity::generate_keypair;

std::string json_text(const PeerAddr& a) { return proto::json::to_compact(peer_addr_to_json(a)); }

PeerAddr read(std::string_view text) {
  auto v = proto::json::parse_value(text);
  EXPECT_TRUE(v);
  auto a = peer_addr_from_json(*v);
  EXPECT_TRUE(a) << (a ? "" : a.error().message);
  return a ? *a : PeerAddr{};
}

TEST(PeerAddr, KeepsItsEntriesInTheSetOrderWithoutRepeats) {
  auto key = generate_keypair();
  std::string id = proto::identity::to_hex(key.public_key());
  auto a = read(R"({"id":")" + id +
                R"(","addrs":[{"Ip":"[::1]:5"},{"Ip":"10.0.0.2:7"},{"Relay":"https://b"},{"Ip":"10.0.0.2:6"},)"
                R"({"Relay":"https://a"},{"Ip":"9.0.0.1:9"},{"Ip":"[2001:db8::1]:4433"}]})");
  EXPECT_EQ(json_text(a), R"({"id":")" + id +
                              R"(","addrs":[{"Relay":"https://a"},{"Relay":"https://b"},{"Ip":"9.0.0.1:9"},)"
                              R"({"Ip":"10.0.0.2:6"},{"Ip":"10.0.0.2:7"},{"Ip":"[::1]:5"},)"
                              R"({"Ip":"[2001:db8::1]:4433"}]})");
  // Written twice, an entry is kept once.
  PeerAddr twice;
  twice.id = key.public_key().bytes();
  twice.addrs = {PeerAddr::Ip{"127.0.0.1:1"}, PeerAddr::Ip{"127.0.0.1:1"}};
  EXPECT_EQ(json_text(twice), R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1:1"}]})");
  PeerAddr none;
  none.id = key.public_key().bytes();
  EXPECT_EQ(json_text(none), R"({"id":")" + id + R"(","addrs":[]})");
}

TEST(PeerAddr, UpperCaseIdsAreRefusedInRecordsButTakenAsNodeIdTexts) {
  auto key = generate_keypair();
  std::string upper = proto::identity::to_hex(key.public_key());
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto v = proto::json::parse_value(R"({"id":")" + upper + R"(","addrs":[]})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(peer_addr_from_json(*v));
  auto parsed = endpoint_id_from_hex(upper);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, key.public_key().bytes());
  EXPECT_TRUE(parsed->addrs.empty());
  for (std::string_view bad : {"", "zz", "00"}) EXPECT_FALSE(endpoint_id_from_hex(bad)) << bad;
}

TEST(PeerAddr, TextsOfErrorsAndHelpers) {
  struct Case {
    std::string got, want;
  };
  std::vector<Case> cases = {
      {EndpointError::bind("").display(), "endpoint bind failed: "},
      {EndpointError::bind("bind 0.0.0.0:5: Address already in use").display(),
       "endpoint bind failed: bind 0.0.0.0:5: Address already in use"},
      {EndpointError::connect("no address found").display(), "connect failed: no address found"},
      {MeetError::endpoint(EndpointError::bind("x")).display(), "rendezvous meet: endpoint bind failed: x"},
      {MeetError::protocol(std::string(kMeetProbeTimedOut)).display(),
       "rendezvous meet protocol error: meet probe timed out"},
      {fmt_id_collision("e1", {"node-a", "node-b"}),
       "endpoint id 'e1' already exists in this subnet on node(s): node-a, node-b"},
      {hex_lower(std::vector<std::uint8_t>{}), ""},
      {hex_lower(std::vector<std::uint8_t>{0x00, 0xab, 0xff}), "00abff"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PeerAddr, BoundFamiliesFollowTheIpEntries) {
  struct Case {
    std::vector<PeerAddrEntry> addrs;
    const char* want;
  };
  std::vector<Case> cases = {
      {{}, "none"},
      {{PeerAddr::Relay{"https://r"}}, "none"},
      {{PeerAddr::Ip{"[::1]:1"}}, "IPv6-only"},
      {{PeerAddr::Ip{"127.0.0.1:1"}}, "IPv4-only"},
      {{PeerAddr::Ip{"127.0.0.1:1"}, PeerAddr::Ip{"[::1]:1"}}, "IPv4+IPv6"},
  };
  for (auto& c : cases) {
    PeerAddr a;
    a.addrs = c.addrs;
    EXPECT_EQ(bound_families(a), c.want);
  }
}

TEST(PeerAddr, OwnAddressAndPortOfABoundEndpoint) {
  auto key = generate_keypair();
  quic::BindConfig cfg{key, {"qel-core/net/0"}, {"127.0.0.1:0", "[::1]:0"}};
  cfg.discovery = false;
  auto ep = quic::Endpoint::bind(cfg);
  ASSERT_TRUE(ep) << ep.error().text;
  auto own = own_addr(*ep);
  EXPECT_EQ(own.id, key.public_key().bytes());
  EXPECT_EQ(ip_addrs(own), ep->local_addrs());
  EXPECT_EQ(bound_families(*ep), "IPv4+IPv6");
  auto first = ep->local_addrs()[0];
  EXPECT_EQ(local_port(*ep), std::stoi(first.substr(first.rfind(':') + 1)));
  EXPECT_EQ(node_id_hex(*ep), proto::identity::to_hex(key.public_key()));
  EXPECT_EQ(node_public_key(*ep), key.public_key());

  // Bound to every IPv4 address: the loopback address is among those listed.
  quic::BindConfig any{key, {"qel-core/net/0"}, {"0.0.0.0:0"}};
  any.discovery = false;
  auto wide = quic::Endpoint::bind(any);
  ASSERT_TRUE(wide);
  auto port = std::to_string(*local_port(*wide));
  auto listed = ip_addrs(own_addr(*wide));
  EXPECT_NE(std::find(listed.begin(), listed.end(), "127.0.0.1:" + port), listed.end());
  EXPECT_EQ(bound_families(*wide), "IPv4-only");
}

TEST(PeerAddr, RemoteAddressOfAConnection) {
  auto skey = generate_keypair();
  quic::BindConfig scfg{skey, {"qel-core/net/0"}, {"127.0.0.1:0"}};
  scfg.discovery = false;
  quic::BindConfig ccfg{generate_keypair(), {"qel-core/net/0"}, {"127.0.0.1:0"}};
  ccfg.discovery = false;
  auto server = quic::Endpoint::bind(scfg);
  auto client = quic::Endpoint::bind(ccfg);
  ASSERT_TRUE(server && client);
  auto deadline = quic::Clock::now() + std::chrono::seconds(10);
  std::optional<quic::Result<quic::Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(deadline); });
  auto conn = net::connect_peer(*client, own_addr(*server), kMeshAlpn, deadline);
  acceptor.join();
  ASSERT_TRUE(conn) << conn.error().display();
  ASSERT_TRUE(*accepted);
  auto there = connection_remote_addr(*conn);
  EXPECT_EQ(there.id, skey.public_key().bytes());
  EXPECT_EQ(ip_addrs(there), server->local_addrs());
  auto back = connection_remote_addr(**accepted);
  EXPECT_EQ(back.id, client->id());
  EXPECT_EQ(ip_addrs(back), client->local_addrs());

  // A failed connect keeps the layer's text after "connect failed: ".
  auto wrong = own_addr(*server);
  wrong.id[0] ^= 1;
  auto refused = net::connect_peer(*client, wrong, kMeshAlpn, deadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EndpointError::Kind::Connect);
  EXPECT_EQ(refused.error().display().rfind("connect failed: peer presented endpoint " + server->id_hex(), 0), 0u)
      << refused.error().display();
}

}  // namespace
}  // namespace qel::net::endpoint
