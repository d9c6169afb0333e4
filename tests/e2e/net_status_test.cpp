// `net-status` from a real daemon: one bound on loopback answers with its node id, its
// address and its counts; one that could not bring its network up answers as a
// net-less node does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/daemon_control.hpp"
#include "e2e/e2e_home.hpp"
#include "store/home/perch.hpp"
#include "store/trust/node_key.hpp"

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
    ASSERT_TRUE(eventually([] { return qel::daemon::is_running(); }, 20s)) << log();
  }

  qel::daemon::Brain broker() {
    auto b = qel::daemon::Brain::connect(qel::daemon::broker_socket_name(), qel::platform::clock::now_ms());
    EXPECT_TRUE(b) << b.error().text;
    return std::move(*b);
  }

  std::string log() const { return slurp(t_.home / "logs" / "daemon.stderr.log"); }

  qel::e2e::TempHome t_{"qel-ns"};
  std::optional<qel::platform::ChildProcess> daemon_;
};

TEST_F(NetStatusE2E, ABoundDaemonAnswersWithItsIdAddressAndCounts) {
  start_daemon();
  auto b = broker();
  std::optional<qel::wire::msg::NetStatusReply> status;
  ASSERT_TRUE(eventually([&] {
    auto s = qel::daemon::net_status(b);
    if (s) status = *s;
    return s && s->enabled;
  }, 20s)) << log();
  auto own = qel::store::identity::own_node_hex();
  ASSERT_TRUE(own);
  EXPECT_EQ(status->node_id_hex, own);
  const auto& addr = status->addr.get();
  EXPECT_EQ(addr.value("id", ""), *own);
  ASSERT_TRUE(addr.contains("addrs") && addr["addrs"].is_array()) << addr.dump();
  EXPECT_FALSE(addr["addrs"].empty()) << addr.dump();
  for (auto& a : addr["addrs"]) EXPECT_TRUE(a.contains("Ip")) << "no relay with relays disabled: " << addr.dump();
  EXPECT_EQ(status->conn_count, 0u);
  EXPECT_EQ(status->streams_held, 0u);
  EXPECT_EQ(status->stream_seats, 0u);

  // The node's own row counts as a connection; a stream on it holds two ends.
  auto loop = qel::daemon::net_dial_loopback(b);
  ASSERT_TRUE(loop) << loop.error().text;
  EXPECT_EQ(loop->remote_id_hex, *own);
  auto opened = qel::daemon::net_stream_open(b, loop->conn_id, 1, qel::wire::msg::Minter::Cli,
                                             qel::wire::msg::StreamLifetime::Durable);
  ASSERT_TRUE(opened) << opened.error().text;
  auto after = qel::daemon::net_status(b);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->conn_count, 1u);
  EXPECT_EQ(after->streams_held, 2u);
  EXPECT_EQ(log().find("NET_BIND_FAIL"), std::string::npos) << log();
}

TEST_F(NetStatusE2E, ADaemonWithoutItsNodeKeyRunsNetLess) {
  auto key = t_.home / "identity" / "node.key";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "not a key\n";
  start_daemon();
  auto b = broker();
  auto s = qel::daemon::net_status(b);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(s->node_id_hex);
  EXPECT_TRUE(s->addr.get().is_null());
  EXPECT_EQ(s->conn_count, 0u);
  EXPECT_EQ(s->streams_held, 0u);
  EXPECT_EQ(s->stream_seats, 0u);
  auto d = qel::daemon::net_dial_loopback(b);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text.find("net disabled"), std::string::npos) << d.error().text;
  EXPECT_TRUE(eventually([&] { return log().find("NODE_KEY_FAIL") != std::string::npos; }, 10s)) << log();
}

}  // namespace
