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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "platform/host.hpp"
#include "proto/text.hpp"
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
    handover_ = dir_.path() / "hold-send-handover";
    // Only A's command lines take it: they wait there with nothing handed over.
    ::setenv("QEL_TEST_SEND_HANDOVER_HOLD", handover_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QEL_TEST_WAN_INTAKE_HOLD");
    ::unsetenv("QEL_TEST_SEND_HANDOVER_HOLD");
    TwoMachinesNetns::TearDown();
  }

  // The marks of the message streams an earlier hold kept go with it.
  void hold() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(hold_.parent_path(), ec))
      if (e.path().filename().string().starts_with(hold_.filename().string() + ".waiting-")) fs::remove(e.path(), ec);
    std::ofstream(hold_) << "held\n";
  }
  void release() {
    std::error_code ec;
    fs::remove(hold_, ec);
  }

  // Whether B's broker holds a message stream from A that came whole, waiting at the
  // hold: one of the mesh's own streams may come whole from A just as well.
  bool b_holds_a_whole_stream() {
    auto b = qel::client::BrokerClient::connect(b_.broker_name(), qel::platform::clock::now_ms());
    if (!b) return false;
    auto rows = qel::client::net_streams(*b);
    return rows && std::any_of(rows->streams.begin(), rows->streams.end(), [&](const auto& s) {
             return s.remote_id_hex == a_.id && !s.initiated_locally && s.finished && s.next_seq > 0 &&
                    fs::exists(hold_.string() + ".waiting-" + std::to_string(s.stream_id));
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
  // How a verdict names beta: by its node's label, with the short key beside it, as
  // every machine here carries the host's label.
  std::string named() const {
    const auto label = qel::platform::host::machine_label();
    return "beta@" + std::string(qel::proto::text::trim(label.value_or(""))) + " (" + b_.id.substr(0, 8) + "\u2026)";
  }

  fs::path hold_;
  fs::path handover_;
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
  ASSERT_TRUE(eventually([&] { return b_holds_a_whole_stream(); }, 60s, 100ms)) << said();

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
  const bool lost = has(sent.err, "WAN_FAIL:" + named()) && has(sent.err, "delivery is not confirmed");
  const bool silent = has(sent.err, "WAN_PEER_SILENT:" + named()) && has(sent.err, "delivery is NOT confirmed");
  EXPECT_TRUE(lost || silent) << sent.err;
  EXPECT_TRUE(has(sent.err, "before sending it again")) << sent.err;
  EXPECT_FALSE(has(sent.err, "nothing was sent")) << sent.err;
  EXPECT_FALSE(has(sent.err, "accepted")) << sent.err;
  ASSERT_NO_FATAL_FAILURE(spooled_once_on_b(text));
}

// The sends whose words the table below judges: what each said, and how often its text
// is in beta's spool on B once every daemon runs again and a later message has arrived.
class SendVerdictsNetns : public HeldMessageNetns {
 protected:
  void TearDown() override {
    thaw_b();
    HeldMessageNetns::TearDown();
  }

  // B's daemon and brain stopped where they stand, and let go on again.
  void freeze_b() {
    frozen_.clear();
    const std::string text = qel::test::slurp(b_.home / "daemon.pid");
    if (auto pid = static_cast<pid_t>(std::atol(text.c_str())); pid > 0) frozen_.push_back(pid);
    if (auto brain = b_.brain_pid()) frozen_.push_back(*brain);
    for (pid_t p : frozen_) ::kill(p, SIGSTOP);
  }
  void thaw_b() {
    for (pid_t p : frozen_) ::kill(p, SIGCONT);
    frozen_.clear();
  }
  // B's daemon and brain killed.
  void kill_b() {
    const std::string text = qel::test::slurp(b_.home / "daemon.pid");
    if (auto brain = b_.brain_pid()) ::kill(*brain, SIGKILL);
    if (auto pid = static_cast<pid_t>(std::atol(text.c_str())); pid > 0) ::kill(pid, SIGKILL);
  }
  void kill_a() {
    if (pid_t d = a_daemon(); d > 0) ::kill(d, SIGKILL);
  }
  // Whether A's command line is past its dial and holds the message, nothing handed over.
  bool a_waits_at_handover() { return fs::exists(handover_.string() + ".waiting"); }
  bool a_daemon_answers() { return has(run(a_, {"node", "status"}).out, "daemon: running"); }

  // Every daemon up again and a later message from A in beta's spool: how often `text` is.
  long arrived(const std::string& text, int round) {
    thaw_b();
    release();
    if (!has(run(b_, {"node", "status"}).out, "daemon: running")) start_b();
    if (!a_daemon_answers()) { EXPECT_EQ(run(a_, {"node", "start"}).code, 0) << said(); }
    const std::string later = "after round " + std::to_string(round);
    EXPECT_TRUE(eventually([&] { return run(a_, {"send", beta()}, later + "\n").code == 0; }, 120s, 1s)) << said();
    auto in = spooled_on_b();
    return std::count(in.begin(), in.end(), text);
  }

  std::vector<pid_t> frozen_;
};

// Each road a send can end on when a daemon goes away or stops: the verdict leads with
// words, never with an error of the link or the operating system; says nothing was sent
// or delivered only of a message that never arrives (one A cut on its way is kept
// nowhere), and that delivery is not confirmed of one that
// arrives once or not at all; names the state of this node's daemon, as it really is,
// where that one went away.
TEST_F(SendVerdictsNetns, EachVerdictSaysWhatBecameOfTheMessage) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  enum class Said : std::uint8_t { NothingSent, NotDelivered, NotConfirmed, Either };
  enum class B : std::uint8_t { Up, Held, Frozen, Gone };
  struct Road {
    std::string name;
    bool at_handover;  // A's command waits at the hand-over until `act` lets it go
    B b;
    std::function<void()> act;  // while the send runs
    Said said;
    bool a_gone;  // A's daemon went away under it
    std::string body = {};  // the message; "round N" when empty
  };
  const std::vector<Road> roads{
      {"A's daemon killed before the hand-over", true, B::Up,
       [&] {
         ASSERT_TRUE(eventually([&] { return a_waits_at_handover(); }, 60s, 20ms)) << said();
         kill_a();
       },
       Said::NothingSent, true},
      {"A's daemon killed after the hand-over", false, B::Held,
       [&] {
         ASSERT_TRUE(eventually([&] { return b_holds_a_whole_stream(); }, 60s, 20ms)) << said();
         kill_a();
       },
       Said::NotConfirmed, true},
      {"B frozen", false, B::Frozen, [] {}, Said::Either, false},
      {"B frozen with it in hand, then A's daemon killed", false, B::Held,
       [&] {
         ASSERT_TRUE(eventually([&] { return b_holds_a_whole_stream(); }, 60s, 20ms)) << said();
         freeze_b();
         kill_a();
       },
       Said::NotConfirmed, true},
      {"B gone", false, B::Gone, [] {}, Said::Either, false},
      // A record past the stream's window (a quote is six bytes on the wire): its write
      // stops moving before its end, and A cuts it.
      {"B frozen under a long message", false, B::Frozen, [] {}, Said::NotDelivered, false,
       std::string(400'000, '"')},
  };
  int round = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ++round;
    std::error_code ec;
    fs::remove(handover_.string() + ".waiting", ec);
    if (road.at_handover) std::ofstream(handover_) << "held\n";
    if (road.b == B::Held) hold();
    if (road.b == B::Frozen) freeze_b();
    if (road.b == B::Gone) kill_b();
    const std::string text = road.body.empty() ? "round " + std::to_string(round) : road.body;
    qel::e2e::Ran sent;
    std::thread sender([&] { sent = run(a_, {"send", beta()}, text + "\n"); });
    road.act();
    fs::remove(handover_, ec);
    sender.join();
    const bool a_up = a_daemon_answers();
    const std::string& line = sent.err;
    std::printf("%s: %s", road.name.c_str(), line.c_str());

    EXPECT_EQ(sent.code, 1) << line << said();
    // The link's own error may follow the words, never stand in for them.
    const std::string words = line.substr(0, line.find(" (the link to it: "));
    for (const std::string os : {"os error", "failed to fill", "Connection reset", "Broken pipe", "broker connect"})
      EXPECT_FALSE(has(words, os)) << line;
    EXPECT_FALSE(has(line, "accepted")) << line;
    // A message cut on its way is kept nowhere: said as not delivered.
    const bool nothing = has(line, "nothing was sent") || has(line, "nothing was delivered");
    const bool unconfirmed = has(line, "not confirmed") || has(line, "NOT confirmed");
    EXPECT_NE(nothing, unconfirmed) << line;
    if (road.said == Said::NothingSent) { EXPECT_TRUE(has(line, "nothing was sent")) << line; }
    // A stream that could not even open while B stood still (its stream credit spent on a
    // loaded machine) carried no byte: nothing was sent, as true as the cut.
    if (road.said == Said::NotDelivered && !has(line, "nothing was sent")) {
      EXPECT_TRUE(has(line, "cut it off on its way")) << line;
      EXPECT_TRUE(has(line, "nothing was delivered")) << line;
    }
    if (road.said == Said::NotConfirmed) { EXPECT_TRUE(unconfirmed) << line; }
    if (unconfirmed) { EXPECT_TRUE(has(line, "before sending it again")) << line; }
    if (road.a_gone && has(line, "WAN_FAIL:")) {
      EXPECT_TRUE(has(line, "this node's daemon went away")) << line;
      // Its state as it is.
      if (a_up) {
        EXPECT_TRUE(has(line, "a daemon answers here again now")) << line;
      } else {
        EXPECT_TRUE(has(line, "the daemon is not running now: start it with `qel node start`")) << line;
      }
    }
    const long count = arrived(text, round);
    if (nothing) {
      EXPECT_EQ(count, 0) << line << said();
    } else {
      EXPECT_LE(count, 1) << line << said();
    }
    if (road.said == Said::NotConfirmed) { EXPECT_EQ(count, 1) << line << said(); }
  }
}

// A's daemon killed while the command holds the message, nothing handed over, and started
// again before the command goes on: the command takes the message up through the daemon
// that serves now, and B takes it in once.
TEST_F(SendVerdictsNetns, ASendWhoseDaemonWasStartedAgainBeforeTheHandOverGoesThroughTheNewOne) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  std::ofstream(handover_) << "held\n";
  const std::string text = "sent through a daemon started again";
  qel::e2e::Ran sent;
  std::thread sender([&] { sent = run(a_, {"send", beta()}, text + "\n"); });
  const bool waiting = eventually([&] { return a_waits_at_handover(); }, 60s, 20ms);
  const pid_t before = a_daemon();
  if (waiting) kill_a();
  const bool gone = waiting && eventually([&] { return !a_daemon_answers(); }, 60s, 100ms);
  const int started = gone ? run(a_, {"node", "start"}).code : -1;
  std::error_code ec;
  fs::remove(handover_, ec);
  sender.join();
  ASSERT_TRUE(waiting) << said();
  ASSERT_TRUE(gone) << said();
  ASSERT_EQ(started, 0) << said();
  EXPECT_NE(a_daemon(), before) << said();
  EXPECT_EQ(sent.code, 0) << sent.err << said();
  EXPECT_TRUE(has(sent.err + sent.out, "SENT(WAN):" + named())) << sent.err;
  for (const std::string os : {"os error", "Broken pipe", "nothing was sent"}) EXPECT_FALSE(has(sent.err, os)) << sent.err;
  auto count = [&] {
    auto in = spooled_on_b();
    return std::count(in.begin(), in.end(), text);
  };
  ASSERT_TRUE(eventually([&] { return count() > 0; }, 60s, 200ms)) << said();
  EXPECT_EQ(count(), 1) << said();
}

}  // namespace held_message_test
