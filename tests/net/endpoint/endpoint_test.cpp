// Binding the mesh endpoint: the switches, the family gate and its lines, the modes,
// the reachability probe, and the node's own endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/endpoint/endpoint.hpp"
#include "store/identity/node_key.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace qel::net::endpoint {
namespace {

using proto::identity::generate_keypair;
using qel::test::EnvGuard;

const std::string kBothOff =
    "both IPv4 and IPv6 force-disabled (QEL_DISABLE_IPV4 + QEL_DISABLE_IPV6) \u2014 no family left to bind";
const std::string kV4Line = "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)\n";
const std::string kV6Line = "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)\n";

TEST(EnvFlag, ReadsSwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},     {"  ", false},       {"0", false},     {"no", false},
      {"NO", false},         {"false", false}, {" FALSE ", false}, {"\tfalse\n", false}, {"off", true},
      {"n", true},           {"1", true},     {"yes", true},       {" x ", true},    {"\xff", false},
      {"00", true},
  };
  for (auto& c : cases) {
    EnvGuard env;
    env.set("QEL_TEST_SWITCH", c.value);
    EXPECT_EQ(env_flag("QEL_TEST_SWITCH"), c.want) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST(ChooseFamily, FirstRowThatAppliesWins) {
  struct Case {
    bool v4r, v6r, v4d, v6d;
    std::optional<BindFamily> want;  // none: the both-disabled failure
  };
  std::vector<Case> cases = {
      {true, true, true, true, std::nullopt},       {false, false, true, true, std::nullopt},
      {true, true, true, false, BindFamily::V6Only}, {false, false, true, false, BindFamily::V6Only},
      {true, true, false, true, BindFamily::V4Only}, {false, true, false, true, BindFamily::V4Only},
      {true, true, false, false, BindFamily::Both},  {true, false, false, false, BindFamily::V4Only},
      {false, true, false, false, BindFamily::V6Only}, {false, false, false, false, BindFamily::Both},
  };
  for (auto& c : cases) {
    auto got = choose_family(c.v4r, c.v6r, c.v4d, c.v6d);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kBothOff);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want) << c.v4r << c.v6r << c.v4d << c.v6d;
    }
  }
}

TEST(FamilyGate, SwitchesAndRelaysDecideBeforeAnyReachabilityCheck) {
  struct Case {
    std::optional<std::string> v4, v6;
    RelayChoice relay;
    bool v4_up, v6_up;
    std::optional<BindFamily> want;
    bool checks;  // whether reachability is looked at
  };
  std::vector<Case> cases = {
      {"1", "yes", RelayChoice::Preset, true, true, std::nullopt, false},
      {std::nullopt, "off", RelayChoice::Preset, true, true, BindFamily::V4Only, false},
      {"1", std::nullopt, RelayChoice::Preset, true, true, BindFamily::V6Only, false},
      {" FALSE ", std::nullopt, RelayChoice::Disabled, false, true, BindFamily::Both, false},
      {std::nullopt, "1", RelayChoice::Disabled, true, true, BindFamily::V4Only, false},
      {"", std::nullopt, RelayChoice::Preset, true, true, BindFamily::Both, true},
      {std::nullopt, std::nullopt, RelayChoice::Preset, true, false, BindFamily::V4Only, true},
      {std::nullopt, std::nullopt, RelayChoice::Preset, false, true, BindFamily::V6Only, true},
      {std::nullopt, std::nullopt, RelayChoice::Custom, false, false, BindFamily::Both, true},
  };
  for (auto& c : cases) {
    EnvGuard env;
    env.set("QEL_DISABLE_IPV4", c.v4);
    env.set("QEL_DISABLE_IPV6", c.v6);
    int looked = 0;
    auto got = family_gate(c.relay, [&](bool v6) {
      ++looked;
      return v6 ? c.v6_up : c.v4_up;
    });
    EXPECT_EQ(looked > 0, c.checks);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kBothOff);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(family_gate_line(BindFamily::V4Only).value() + "\n", kV4Line);
  EXPECT_EQ(family_gate_line(BindFamily::V6Only).value() + "\n", kV6Line);
  EXPECT_FALSE(family_gate_line(BindFamily::Both));
}

// Binds with the switches given and returns the endpoint's addresses (or the error)
// and what went to standard error.
struct Bound {
  qel::Result<quic::Endpoint, EndpointError> ep;
  std::string err;
};

Bound bind_with(std::optional<std::string> v4, std::optional<std::string> v6, RelayChoice relay, BindMode mode) {
  EnvGuard env;
  env.set("QEL_DISABLE_IPV4", v4);
  env.set("QEL_DISABLE_IPV6", v6);
  ::testing::internal::CaptureStderr();
  auto ep = bind_endpoint(relay, {std::string(kMeshAlpn)}, generate_keypair(), mode, true);
  return Bound{std::move(ep), ::testing::internal::GetCapturedStderr()};
}

std::vector<std::string> hosts(const quic::Endpoint& ep) {
  std::vector<std::string> out;
  for (auto& a : ep.local_addrs()) out.push_back(a.substr(0, a.rfind(':')));
  return out;
}

TEST(BindEndpoint, BindsWhatTheModeAndGateSay) {
  struct Case {
    const char* name;
    std::optional<std::string> v4, v6;
    RelayChoice relay;
    BindMode mode;
    std::vector<std::string> hosts;  // empty: the bind fails with the both-off text
    std::string line;
  };
  std::vector<Case> cases = {
      {"both_off", "1", "yes", RelayChoice::Preset, BindMode::automatic(), {}, ""},
      {"v6_off", std::nullopt, "off", RelayChoice::Preset, BindMode::automatic(), {"0.0.0.0"}, kV4Line},
      {"v4_off", "n", std::nullopt, RelayChoice::Disabled, BindMode::automatic(), {"[::]"}, kV6Line},
      {"relay_disabled", std::nullopt, std::nullopt, RelayChoice::Disabled, BindMode::automatic(),
       {"0.0.0.0", "[::]"}, ""},
      {"loopback_ignores_switches", "1", "1", RelayChoice::Preset, BindMode::loopback(), {"127.0.0.1", "[::1]"}, ""},
      {"port_zero", "1", "1", RelayChoice::Preset, BindMode::fixed_port(0), {"0.0.0.0", "[::]"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bind_with(c.v4, c.v6, c.relay, c.mode);
    EXPECT_EQ(b.err, c.line);
    if (c.hosts.empty()) {
      ASSERT_FALSE(b.ep);
      EXPECT_EQ(b.ep.error().display(), "endpoint bind failed: " + kBothOff);
      continue;
    }
    ASSERT_TRUE(b.ep) << b.ep.error().display();
    EXPECT_EQ(hosts(*b.ep), c.hosts);
  }
}

TEST(BindEndpoint, AFixedPortAlreadyTakenFailsWithTheSocketsText) {
  auto first = bind_endpoint(RelayChoice::Disabled, {std::string(kMeshAlpn)}, generate_keypair(),
                             BindMode::fixed_port(0), true);
  ASSERT_TRUE(first);
  auto port = *local_port(*first);
  auto second = bind_endpoint(RelayChoice::Disabled, {std::string(kMeshAlpn)}, generate_keypair(),
                              BindMode::fixed_port(port), true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, EndpointError::Kind::Bind);
  EXPECT_EQ(second.error().text, "bind 0.0.0.0:" + std::to_string(port) + ": Address already in use");
}

TEST(ProbeReachable, TrueOnlyWhenATcpConnectionIsMade) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string open = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(probe_reachable(open));
  ::close(fd);
  EXPECT_FALSE(probe_reachable(open));
  for (std::string_view bad : {"", "localhost:443", "127.0.0.1", "[::1]", "1.2.3.4:99999"}) {
    EXPECT_FALSE(probe_reachable(bad)) << bad;
  }
}

TEST(NodeEndpoint, BindsUnderTheNodeKeyAndAcceptsItsTwoProtocols) {
  qel::test::TempDir dir("qel-node-ep");
  EnvGuard env;
  qel::test::make_daemon_home(dir.path(), env);
  env.set("QEL_DISABLE_IPV4", std::nullopt);
  env.set("QEL_DISABLE_IPV6", std::nullopt);
  EXPECT_EQ(relay_choice_from_setting(std::string("disabled")), RelayChoice::Disabled);
  EXPECT_EQ(relay_choice_from_setting(std::nullopt), RelayChoice::Preset);
  EXPECT_EQ(relay_choice_from_setting(std::string("n0")), RelayChoice::Preset);

  auto node = bind_node_endpoint(RelayChoice::Disabled);
  ASSERT_TRUE(node) << node.error().display();
  auto key = store::identity::read_node_key();
  ASSERT_TRUE(key) << "node.key was not minted";
  EXPECT_EQ(node->id(), key->public_key().bytes());
  EXPECT_EQ(hosts(*node), (std::vector<std::string>{"0.0.0.0", "[::]"}));
  // A second bind reads the same key.
  auto again = bind_node_endpoint(RelayChoice::Disabled);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), node->id());
  again->close();

  quic::BindConfig ccfg{generate_keypair(), {std::string(kMeshAlpn)}, {"127.0.0.1:0"}};
  auto client = quic::Endpoint::bind(ccfg);
  ASSERT_TRUE(client);
  auto deadline = quic::Clock::now() + std::chrono::seconds(10);
  for (auto alpn : {kMeshAlpn, kPairAlpn}) {
    std::optional<quic::Result<quic::Connection>> accepted;
    std::thread acceptor([&] { accepted = node->accept(deadline); });
    // By key alone: discovery finds it on this machine.
    auto conn = net::connect_peer(*client, *endpoint_id_from_hex(node_id_hex(*node)), alpn, deadline);
    acceptor.join();
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE(*accepted);
    EXPECT_EQ((*accepted)->alpn(), alpn);
  }
  auto meet = net::connect_peer(*client, own_addr(*node), kMeetAlpn, deadline);
  ASSERT_FALSE(meet);
  EXPECT_NE(meet.error().text.find("alpn"), std::string::npos) << meet.error().text;
}

TEST(TransportConfig, KeepAliveAndIdleTimeout) {
  auto c = transport_config();
  EXPECT_EQ(c->keep_alive, std::chrono::seconds(15));
  EXPECT_EQ(c->max_idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(transport_config(), c);
}

}  // namespace
}  // namespace qel::net::endpoint
