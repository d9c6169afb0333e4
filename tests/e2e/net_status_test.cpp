// `net-status` from a real daemon: net-less when it could not bring its network up, and
// otherwise its endpoint as the family gate bound it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/brain_requests.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "store/perch/perch.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::slurp;

class NetStatusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), {"QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"});
  }
  void TearDown() override {
    t_.sweep();
    qel::e2e::kill_and_reap(daemon_);
  }

  void start_daemon() {
    auto o = qel::e2e::qel_options({"node", "run"}, t_.env(), {"QEL_AGENT_ID", "QEL_ENDPOINT_ID"});
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([] { return qel::client::is_running(); }, 20s)) << log();
  }

  qel::client::BrokerClient broker() {
    auto b = qel::client::BrokerClient::connect(qel::client::broker_socket_name(), qel::platform::clock::now_ms());
    EXPECT_TRUE(b) << b.error().text;
    return std::move(*b);
  }

  std::string log() const { return slurp(t_.home / "logs" / "daemon.stderr.log"); }

  qel::e2e::TempHome t_{"qel-ns"};
  std::optional<qel::platform::ChildProcess> daemon_;
};

TEST_F(NetStatusE2E, ADaemonWithoutItsNodeKeyRunsNetLess) {
  auto key = t_.home / "identity" / "node.key";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "not a key\n";
  start_daemon();
  auto b = broker();
  auto s = qel::client::net_status(b);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(s->node_id_hex);
  EXPECT_TRUE(s->addr.get().is_null());
  EXPECT_EQ(s->conn_count, 0u);
  EXPECT_EQ(s->streams_held, 0u);
  EXPECT_EQ(s->stream_seats, 0u);
  auto d = qel::client::net_dial_loopback(b);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text.find("net disabled"), std::string::npos) << d.error().text;
  EXPECT_TRUE(eventually([&] { return log().find("NODE_KEY_FAIL") != std::string::npos; }, 10s)) << log();
  // The verdict is the exact line; why follows on its own.
  EXPECT_NE(log().find("NODE_KEY_FAIL: identity unavailable — broker runs net-less, no retry\n  reason: "),
            std::string::npos)
      << log();
}

}  // namespace

namespace {

// The family gate at daemon start, one fresh home per row: its line in the daemon's
// log, then what `net-status` says of the endpoint it bound (or did not).
TEST(NetFamilyGateE2E, TheGateLineAndTheStatusOfTheBoundEndpoint) {
  const std::string kV4 = "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)";
  const std::string kV6 = "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)";
  const std::string kNone =
      "NET_BIND_FAIL: endpoint bind failed: both IPv4 and IPv6 force-disabled (QEL_DISABLE_IPV4 + QEL_DISABLE_IPV6) "
      "— no family left to bind — broker runs net-less";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string line;  // empty: no gate line at all
    bool enabled;
    bool v6_addrs;  // may the address list IPv6 entries
  } cases[] = {
      {"IPv6 switched off", {{"QEL_DISABLE_IPV6", "1"}}, kV4, true, false},
      {"'off' counts as on", {{"QEL_DISABLE_IPV6", "off"}}, kV4, true, false},
      {"IPv4 switched off", {{"QEL_DISABLE_IPV4", "yes"}}, kV6, true, true},
      {"'0' and 'no' count as off", {{"QEL_DISABLE_IPV4", "0"}, {"QEL_DISABLE_IPV6", "no"}}, "", true, true},
      {"both switched off", {{"QEL_DISABLE_IPV4", "1"}, {"QEL_DISABLE_IPV6", "1"}}, kNone, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qel::e2e::TempHome h("qel-gate");
    ASSERT_TRUE(h.made());
    h.export_env(h.env(), {"QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN", "QEL_DISABLE_IPV4", "QEL_DISABLE_IPV6"});
    auto env = h.env();
    for (auto& [k, v] : c.env) env[k] = v;
    auto o = qel::e2e::qel_options({"node", "run"}, env, {"QEL_AGENT_ID", "QEL_ENDPOINT_ID"});
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    std::optional<qel::platform::ChildProcess> daemon(std::move(*child));
    auto log = [&] { return slurp(h.home / "logs" / "daemon.stderr.log"); };

    std::optional<qel::wire::msg::NetStatusReply> status;
    EXPECT_TRUE(eventually([&] {
      auto b = qel::client::BrokerClient::connect(qel::client::broker_socket_name(), qel::platform::clock::now_ms());
      if (!b) return false;
      auto s = qel::client::net_status(*b);
      if (!s || s->enabled != c.enabled) return false;
      status = *s;
      // Net-less, the daemon has said why before the answer is checked.
      return c.enabled || log().find("NET_BIND_FAIL") != std::string::npos;
    }, 30s)) << log();
    if (status) {
      auto text = log();
      for (const auto* l : {&kV4, &kV6, &kNone})
        EXPECT_EQ(text.find(*l) != std::string::npos, *l == c.line) << *l << "\n" << text;
      EXPECT_EQ(status->conn_count, 0u);
      EXPECT_EQ(status->streams_held, 0u);
      EXPECT_EQ(status->stream_seats, 0u);
      if (c.enabled) {
        ASSERT_TRUE(status->node_id_hex);
        EXPECT_EQ(status->node_id_hex->size(), 64u);
        EXPECT_EQ(status->node_id_hex->find_first_not_of("0123456789abcdef"), std::string::npos);
        const auto& addr = status->addr.get();
        EXPECT_EQ(addr.value("id", ""), *status->node_id_hex);
        ASSERT_TRUE(addr.contains("addrs") && addr["addrs"].is_array()) << addr.dump();
        bool loopback = false;
        for (const auto& a : addr["addrs"]) {
          ASSERT_TRUE(a.contains("Ip")) << a.dump();  // no relay here
          auto ip = a["Ip"].get<std::string>();
          if (!c.v6_addrs) {
            EXPECT_NE(ip.front(), '[') << ip;
          }
          loopback |= ip.starts_with("127.0.0.1:") || ip.starts_with("[::1]:");
        }
        EXPECT_TRUE(loopback) << addr.dump();
      } else {
        EXPECT_FALSE(status->node_id_hex);
        EXPECT_TRUE(status->addr.get().is_null());
      }
    }
    h.sweep();
    qel::e2e::kill_and_reap(daemon);
  }
}

}  // namespace
