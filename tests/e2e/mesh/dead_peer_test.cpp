// B killed outright (daemon and brain, SIGKILL): nothing says goodbye. A learns of it
// from its own connection to B only, and its listings and a remote attach learn it
// from that one connection, within the same bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "e2e/mesh/mesh_stream.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "net/quic/quic.hpp"
#include "proto/text.hpp"
#include "support/reap.hpp"

namespace {

using namespace std::chrono_literals;
namespace msg = qel::wire::msg;
using qel::e2e::AttachStream;

class DeadPeer : public qel::e2e::TwoNodes {
 protected:
  // The pumps go round only when asked: nothing they do puts traffic on the connection
  // between B's death and what the test reads.
  static qel::e2e::MeshOptions quiet_pumps() {
    auto o = pump_options();
    o.daemon_json =
        R"({"relay": "disabled", "registry_pump_period_ms": 600000, "notif_pump_period_ms": 600000,)"
        R"( "sync_pull_period_ms": 600000})";
    return o;
  }
  DeadPeer() : TwoNodes(quiet_pumps()) {}

  // B hosts beta and A lists it hosted, each pump asked for a round until then.
  void host_beta() {
    ASSERT_NO_FATAL_FAILURE(pair_up());
    ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
    auto started = qel_on(b_, {"endpoint", "start", "beta"});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(qel::e2e::eventually([&] {
      for (const auto* n : {&a_, &b_}) std::ofstream(n->identity() / "advertise-now");
      return qel::e2e::holds_hosted_row(identity(a_), "ops", b_.id, "beta");
    }, 60s, 1s)) << a_.log() << "\n" << b_.log();
    ASSERT_TRUE(qel::e2e::eventually([&] { return !beta_row().empty() && !beta_offline(); }, 30s, 250ms))
        << beta_row();
  }

  // A's `endpoint list` row of beta, empty when it is not there.
  std::string beta_row() {
    auto r = qel_on(a_, {"endpoint", "list"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.find(" beta ") != std::string::npos) return line;
    return {};
  }
  bool beta_offline() { return beta_row().find("OFFLINE") != std::string::npos; }

  // A's `subnet status --nodes` row of B.
  std::string b_node_row() {
    auto r = qel_on(a_, {"subnet", "status", "--nodes"});
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.find("(" + b_.id.substr(0, 8)) != std::string::npos) return line;
    return {};
  }

  void kill_b() {
    qel::test::kill_processes_with_env("QEL_HOME=" + b_.home.string());
    qel::test::kill_and_reap(b_.proc);
  }

  // The name A's node listing gives B, and whether it says online there.
  std::pair<std::string, bool> b_as_listed() {
    const auto row = b_node_row();
    const auto cut = row.find("  offline  ") != std::string::npos ? row.find("  offline  ") : row.find("  online  ");
    if (cut == std::string::npos) return {row, false};
    return {std::string(qel::proto::text::trim(row.substr(0, cut))), row.find("  online  ") != std::string::npos};
  }

  // Every process of B's home held still (or let go): B hears nothing and answers nothing.
  void freeze_b(bool frozen) {
    for (pid_t p : qel::test::processes_with_env("QEL_HOME=" + b_.home.string()))
      ::kill(p, frozen ? SIGSTOP : SIGCONT);
  }

  // B's loopback address and port as its network reported them.
  std::optional<std::pair<std::string, int>> b_loopback() const {
    const auto& addr = b_.addr.get();
    if (!addr.contains("addrs")) return std::nullopt;
    for (const auto& a : addr["addrs"]) {
      auto ip = a.value("Ip", "");
      if (!ip.starts_with("127.")) continue;
      auto colon = ip.rfind(':');
      return std::pair{ip.substr(0, colon), std::stoi(ip.substr(colon + 1))};
    }
    return std::nullopt;
  }
};

// How long a refused TCP connect to `host:port` took: what "at once" costs on this machine.
std::chrono::microseconds refused_connect(const std::string& host, int port) {
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, ECONNREFUSED);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Under a viewer's attach: by the time the attach has heard its stream end, the
// listings follow, without waiting on anything else.
TEST_F(DeadPeer, TheListingsFollowAnAttachThatHeardItsPeerDie) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  auto opened = qel::e2e::open_attach(a_.broker_name(), b_.id, msg::AttachIntent::Viewer, "beta");
  ASSERT_TRUE(opened);
  AttachStream& view = *opened;
  ASSERT_TRUE(view.await_output("qel$")) << view.output() << "\n" << b_.log();

  kill_b();
  std::size_t records = 0;
  ASSERT_TRUE(view.await_end(&records, qel::net::quic::kIdleTimeout)) << a_.log();
  EXPECT_TRUE(qel::e2e::eventually([&] { return beta_offline(); }, qel::net::quic::kUnansweredFor, 100ms))
      << beta_row() << "\n" << a_.log();
  EXPECT_NE(b_node_row().find(" offline "), std::string::npos) << b_node_row();
}

// With nothing open to B, the connection itself still finds B gone as soon as a stream
// would have: the listings say so before an idle connection would even have asked B.
TEST_F(DeadPeer, WithNothingOpenTheListingsHearOfItBeforeAnIdleConnectionWouldAsk) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  // A send just now: the last packets B ever sends are its answer to it.
  auto sent = qel_on(a_, {"send", "beta@" + b_.id.substr(0, 12)}, 60s, "echo hello\n");
  ASSERT_EQ(sent.code, 0) << sent.err;

  kill_b();
  EXPECT_TRUE(qel::e2e::eventually([&] { return beta_offline(); }, qel::net::quic::kKeepAlive, 100ms))
      << beta_row() << "\n" << a_.log();
  EXPECT_NE(b_node_row().find(" offline "), std::string::npos) << b_node_row();
}

// Once A holds B offline after B's `node stop --force`, a send and an attach to B say
// so at once, in the listing's words, and try nothing: no dial waits out its bound.
TEST_F(DeadPeer, ASendOrAttachToANodeHeldOfflineIsAnsweredWithoutADial) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  const auto at_b = b_loopback();
  ASSERT_TRUE(at_b) << qel::proto::json::to_compact(b_.addr);
  EXPECT_EQ(b_.stop(), "");
  ASSERT_TRUE(qel::e2e::eventually([&] { return beta_offline() && b_node_row().find(" offline ") != std::string::npos; },
                                   qel::net::quic::kKeepAlive + qel::net::quic::kIdleTimeout, 100ms))
      << beta_row() << "\n" << b_node_row() << "\n" << a_.log();
  const auto [listed, online] = b_as_listed();
  ASSERT_FALSE(online);
  ASSERT_FALSE(listed.empty());
  const std::string target = "beta@" + b_.id.substr(0, 12);
  const std::string offline = listed + " is offline, as `qel subnet status --nodes` lists it";

  // The figure: the send's answer against a refused connect to where B was.
  const auto refused = refused_connect(at_b->first, at_b->second);
  const auto start = std::chrono::steady_clock::now();
  auto sent = qel_on(a_, {"send", target}, 60s, "echo x\n");
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  RecordProperty("send_over_refused_connect", std::to_string(took.count() / std::max<long>(refused.count(), 1)));
  std::printf("send answered in %lld us, a refused connect took %lld us\n", static_cast<long long>(took.count()),
              static_cast<long long>(refused.count()));
  EXPECT_EQ(sent.code, 1) << sent.err;  // as for any WAN_FAIL
  EXPECT_NE(sent.err.find("WAN_FAIL:" + target + " — " + offline + ": nothing was sent"), std::string::npos)
      << sent.err;
  EXPECT_EQ(sent.err.find("bound"), std::string::npos) << sent.err;

  auto rc = qel_on(a_, {"rc", target}, 60s);
  EXPECT_EQ(rc.code, 1) << rc.out << rc.err;
  const std::string said = rc.out + rc.err;
  EXPECT_NE(said.find("RC_FAIL:" + target + ": "), std::string::npos) << said;
  EXPECT_NE(said.find("'" + target + "' is on " + listed +
                      ", but it is not reachable (it is offline, as `qel subnet status --nodes` lists it): "
                      "nothing was sent"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("bound"), std::string::npos) << said;
}

// A restarted A lists B online only once B answered it: not from what it heard before
// its restart, however recent. B is held still meanwhile, so it cannot have answered.
TEST_F(DeadPeer, ARestartedNodeListsItsPeerOnlineOnlyOnceItAnswered) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  ASSERT_TRUE(qel::e2e::eventually([&] { return b_as_listed().second; }, 30s, 250ms)) << b_node_row();

  EXPECT_EQ(a_.stop(), "");
  freeze_b(true);
  std::string why;
  ASSERT_TRUE(a_.start(&why)) << why;
  const auto before = b_as_listed();
  EXPECT_FALSE(before.second) << b_node_row();

  freeze_b(false);
  EXPECT_TRUE(qel::e2e::eventually([&] { return b_as_listed().second; }, 90s, 500ms))
      << b_node_row() << "\n" << a_.log();
}

}  // namespace
