// B killed outright (daemon and brain, SIGKILL): nothing says goodbye. A learns of it
// from its own connection to B only, and its listings and a remote attach learn it
// from that one connection, within the same bound.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/mesh/mesh_stream.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "net/quic/quic.hpp"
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
};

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

}  // namespace
