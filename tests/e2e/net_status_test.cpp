// `net-status` from a real daemon that could not bring its network up: it answers as
// a net-less node does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/daemon_control.hpp"
#include "e2e/e2e_home.hpp"
#include "store/home/perch.hpp"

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
