// A message whose intake on B waits past the sender's reply budget, as it would behind
// streams that hold every slot: B's intake is held back by the tests' hold file. What
// the sender is told never says the message was taken or that nothing went, and B takes
// it in once when it gets to it, also when the sender's connection has ended meanwhile:
// the sender's daemon stopped after the answer, or killed while the command waited.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "support/files.hpp"

namespace held_message_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
namespace fs = std::filesystem;

class HeldMessageNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  void SetUp() override {
    TwoMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hold_ = dir_.path() / "hold-wan-intake";
    // The daemons started from here inherit it; only B takes messages in.
    ::setenv("QEL_TEST_WAN_INTAKE_HOLD", hold_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QEL_TEST_WAN_INTAKE_HOLD");
    TwoMachinesNetns::TearDown();
  }

  void hold() { std::ofstream(hold_) << "held\n"; }
  void release() {
    std::error_code ec;
    fs::remove(hold_, ec);
  }

  // Whether B's broker holds a stream from A that came whole (the message, waiting).
  bool b_holds_a_whole_stream() {
    auto b = qel::client::BrokerClient::connect(b_.broker_name(), qel::platform::clock::now_ms());
    if (!b) return false;
    auto rows = qel::client::net_streams(*b);
    return rows && std::any_of(rows->streams.begin(), rows->streams.end(), [&](const auto& s) {
             return s.remote_id_hex == a_.id && !s.initiated_locally && s.finished && s.next_seq > 0;
           });
  }
  // How many connections B's broker holds.
  long b_connections() {
    auto b = qel::client::BrokerClient::connect(b_.broker_name(), qel::platform::clock::now_ms());
    if (!b) return -1;
    auto s = qel::client::net_status(*b);
    return s ? static_cast<long>(s->conn_count) : -1;
  }

  // The pid of A's daemon, as its pid file says; 0 when none.
  pid_t a_daemon() const {
    const std::string text = qel::test::slurp(a_.home / "daemon.pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
  }

  // Once released, B takes the message in: it is in beta's spool once, and B holds its
  // stream no longer.
  void spooled_once_on_b(const std::string& text) {
    release();
    auto count = [&] {
      auto in = spooled_on_b();
      return std::count(in.begin(), in.end(), text);
    };
    ASSERT_TRUE(eventually([&] { return count() > 0; }, 60s, 200ms)) << "never taken in" << said();
    EXPECT_TRUE(eventually([&] { return !b_holds_a_whole_stream(); }, 60s, 200ms)) << said();
    EXPECT_EQ(count(), 1) << said();
  }

  std::string beta() const { return "beta@" + b_.id.substr(0, 12); }

  fs::path hold_;
};

// The sender hears nothing within its budget: it says the message went out unconfirmed,
// not that it was accepted. A's daemon then stops, which ends its connection before B
// got to the message; B still takes it in, once.
TEST_F(HeldMessageNetns, AMessageAnsweredPastTheBudgetIsTakenInOnceAfterItsConnectionEnds) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  hold();
  const std::string text = "held past the budget";
  auto sent = run(a_, {"send", beta()}, text + "\n");
  EXPECT_EQ(sent.code, 1) << said();
  EXPECT_TRUE(has(sent.err, "WAN_PEER_SILENT:")) << sent.err;
  EXPECT_TRUE(has(sent.err, "delivery is NOT confirmed")) << sent.err;
  EXPECT_TRUE(has(sent.err, "before sending it again")) << sent.err;
  EXPECT_FALSE(has(sent.err, "accepted")) << sent.err;
  ASSERT_TRUE(b_holds_a_whole_stream()) << said();

  ASSERT_EQ(run(a_, {"node", "stop", "--force"}).code, 0) << said();
  ASSERT_TRUE(eventually([&] { return b_connections() == 0; }, 60s, 100ms)) << said();
  ASSERT_NO_FATAL_FAILURE(spooled_once_on_b(text));
}

// The sender's own daemon is killed while the command waits for B's answer: the command
// says delivery is not confirmed, not that nothing was sent, and B takes the message in once.
TEST_F(HeldMessageNetns, ASendWhoseOwnDaemonIsKilledMidSendIsNotConfirmed) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  hold();
  const std::string text = "sent as its daemon died";
  qel::e2e::Ran sent;
  std::thread sender([&] { sent = run(a_, {"send", beta()}, text + "\n"); });
  const bool waiting = eventually([&] { return b_holds_a_whole_stream(); }, 60s, 50ms);
  const pid_t daemon = a_daemon();
  if (waiting && daemon > 0) ::kill(daemon, SIGKILL);
  sender.join();
  ASSERT_TRUE(waiting) << said();
  ASSERT_GT(daemon, 0) << said();

  EXPECT_EQ(sent.code, 1) << said();
  // With its daemon gone the command may send once more through one it starts anew (the
  // same op id, so B takes a second arrival for a repeat), which B, held, leaves
  // unanswered too: either way it says delivery is not confirmed.
  const bool lost = has(sent.err, "WAN_FAIL:" + beta()) && has(sent.err, "delivery is not confirmed");
  const bool silent = has(sent.err, "WAN_PEER_SILENT:" + beta()) && has(sent.err, "delivery is NOT confirmed");
  EXPECT_TRUE(lost || silent) << sent.err;
  EXPECT_TRUE(has(sent.err, "before sending it again")) << sent.err;
  EXPECT_FALSE(has(sent.err, "nothing was sent")) << sent.err;
  EXPECT_FALSE(has(sent.err, "accepted")) << sent.err;
  ASSERT_NO_FATAL_FAILURE(spooled_once_on_b(text));
}

}  // namespace held_message_test
