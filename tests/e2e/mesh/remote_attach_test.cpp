// Attaching to a session hosted on another node: B hosts `sh -i` for its endpoint beta;
// from A, first a raw attach stream through A's broker (control types, a viewer only
// watches), then `qel rc beta@B` itself in a real terminal (tmux). B's brain relays the
// stream to its broker's session, naming A as the subscriber.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/mesh/mesh_stream.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "e2e/pty_reader.hpp"
#include "support/tmux.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace {

using namespace std::chrono_literals;
namespace msg = qel::wire::msg;
using qel::client::BrokerClient;
using qel::e2e::AttachStream;

class RemoteAttach : public qel::e2e::TwoNodes {
 protected:
  // B hosts beta, and A's listing knows it.
  void host_beta() { host_on_b("beta"); }

  // An attach stream from A to B's beta with `intent`.
  std::optional<AttachStream> open(msg::AttachIntent intent,
                                   std::optional<msg::AttachClientIdentity> client = std::nullopt) {
    auto opened = qel::e2e::open_mesh_stream(a_.broker_name(), b_.id);
    if (!opened) return std::nullopt;
    AttachStream a(std::move(opened->first), opened->second);
    msg::attach::Request req;
    req.intent = intent;
    req.endpoint_id = "beta";
    req.gen = qel::platform::clock::now_ms();
    req.client = client;
    if (!a.send({req})) return std::nullopt;
    if (!qel::client::net_stream_subscribe(a.brain(), a.id(), 0)) return std::nullopt;
    return a;
  }
};

TEST_F(RemoteAttach, AControllerTypesIntoTheSessionAndAViewerOnlyWatches) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  // An old Linux client at the controls hears of the one policy that names its platform.
  auto ctl = open(msg::AttachIntent::Control, msg::AttachClientIdentity{"0.1.0", "linux"});
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->await_output("qel$")) << ctl->output() << "\n" << b_.log();
  ASSERT_TRUE(ctl->type("echo rem''ote-typed\n"));
  ASSERT_TRUE(ctl->await_output("remote-typed")) << ctl->output();

  auto view = open(msg::AttachIntent::Viewer);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->await_output("remote-typed")) << view->output() << "\n" << b_.log();
  ASSERT_TRUE(view->type("echo view''er-typed\n"));
  // The controller's next line reaches both; the viewer's never reached the shell.
  ASSERT_TRUE(ctl->type("echo af''ter\n"));
  ASSERT_TRUE(ctl->await_output("after")) << ctl->output();
  ASSERT_TRUE(view->await_output("after")) << view->output();
  EXPECT_EQ(ctl->output().find("viewer-typed"), std::string::npos) << ctl->output();
  std::vector<msg::attach::ClientPolicy> policies;
  for (const auto& r : ctl->records())
    if (auto* p = std::get_if<msg::attach::ClientPolicy>(&r.v)) policies.push_back(*p);
  ASSERT_EQ(policies.size(), 1u) << b_.log();
  ASSERT_EQ(policies[0].policies.size(), 1u);
  EXPECT_NE(policies[0].policies[0].reason.find("releases#223"), std::string::npos);

  // B subscribed in A's name, with the intent each stream asked for.
  const auto log = b_.log();
  EXPECT_NE(log.find("ATTACH_INTENT_CHOSEN: site=serve_dispatch session="), std::string::npos) << log;
  EXPECT_NE(log.find(" intent=control "), std::string::npos) << log;
  EXPECT_NE(log.find(" intent=viewer "), std::string::npos) << log;
}

TEST_F(RemoteAttach, ControlRefusedByTheRulesGetsOnlyTheRefusalWhileViewingStillWorks) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "beta", a_, {"RC_ATTACH"}));
  auto ctl = open(msg::AttachIntent::Control);
  ASSERT_TRUE(ctl);
  // The one record is the refusal; no output of the session comes with it.
  std::size_t records = 0;
  ASSERT_TRUE(ctl->await_end(&records)) << b_.log();
  EXPECT_EQ(records, 1u);
  ASSERT_EQ(ctl->records().size(), 1u) << b_.log();
  EXPECT_EQ(ctl->records()[0].v, (msg::AttachRecord::Variant{msg::attach::Notice{
                                     "refused by the receiving node's access rules (RC_ATTACH)", true}}));
  EXPECT_TRUE(ctl->output().empty());

  // Viewing asks only RC_VIEW.
  auto view = open(msg::AttachIntent::Viewer);
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->await_output("qel$")) << view->output() << "\n" << b_.log();
}

// `qel rc beta@B` in a real terminal on A: the shell on B answers what is typed.
// B gone after A learned of beta: rc names the node and why it could not be reached,
// and fails, since nothing was attached.
TEST_F(RemoteAttach, RcToANodeThatCannotBeReachedFailsWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  b_.stop();
  const std::string at = "beta@" + b_.id.substr(0, 12);
  auto r = qel_on(a_, {"rc", at}, 90s);
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("RC_FAIL:" + at + ": '" + at + "' is on ")) << r.err;
  EXPECT_NE(r.err.find(", but it is not reachable ("), std::string::npos) << r.err << "\nA:\n" << a_.log();
}

// The same on a terminal: while the dial to B lasts, one line says what rc waits for
// and for how long, redrawn in place, and it is cleared before the failure is told.
// A's brain, whose pump would learn that B went, is held still meanwhile, once its pump
// recorded the connection to B: A does not hold B offline yet, so rc dials it (a node
// held offline is answered without a dial, one never known connected after a short probe).
TEST_F(RemoteAttach, RcToANodeThatCannotBeReachedSaysWhatItWaitsForOnATerminal) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  ASSERT_TRUE(qel::e2e::eventually([&] { return a_connected_to_b(); }, 60s, 100ms)) << a_.log();
  auto brain = a_.brain_pid();
  ASSERT_TRUE(brain) << a_.log();
  qel::e2e::HeldStill still(*brain);
  ASSERT_TRUE(still.held());
  b_.stop();
  const std::string node = b_.id.substr(0, 12), at = "beta@" + node;
  auto o = a_.command({"rc", at});
  o.env["NO_COLOR"] = "1";
  auto p = qel::platform::spawn_pty(o, 50, 200);
  ASSERT_TRUE(p);
  qel::e2e::PtyReader term(std::move(*p));
  const std::string line = "\r\x1b[KConnecting to " + node + " for beta… ";
  ASSERT_TRUE(term.seen(line, 0, 60s)) << term.output() << "\nA:\n" << a_.log();
  EXPECT_TRUE(term.seen(line, term.output().find(line) + 1, 60s)) << term.output();
  EXPECT_EQ(term.finish(90s), 1) << term.output();
  const auto& out = term.output();
  const auto fail = out.find("RC_FAIL:" + at + ": '" + at + "' is on ");
  ASSERT_NE(fail, std::string::npos) << out;
  EXPECT_TRUE(out.substr(0, fail).ends_with("\r\x1b[K")) << out;
  const auto last = out.rfind(line, fail);
  std::printf("[ measured ] rc's last word on the terminal before the failure: %s\n",
              out.substr(last + 4, out.find("\r", last + 1) - last - 4).c_str());
}

// An endpoint stopped on B, attached from A with nothing on rc's input (a script, a
// pipe): the verdict is B's answer, as on a terminal, never a detach from a live one.
TEST_F(RemoteAttach, RcWithClosedInputToAnEndpointStoppedThereSaysNoLiveSession) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  auto stopped = qel_on(b_, {"endpoint", "stop", "beta"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  const std::string at = "beta@" + b_.id.substr(0, 12);
  // What B says of the stop reaches A's listing first: that is the endpoint this asks
  // of. The shell never binds, so beta was listed unbound, not online, before the stop
  // too; the stop's row says suspended, which only --show-all lists.
  auto suspended_on_a = [&] {
    auto listed = qel_on(a_, {"endpoint", "list", "--show-all"});
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
      if (line.find(" beta ") != std::string::npos) return line.find("SUSPENDED") != std::string::npos;
    return false;
  };
  ASSERT_TRUE(qel::e2e::eventually(suspended_on_a, 60s, 250ms))
      << qel_on(a_, {"endpoint", "list", "--show-all"}).out;
  auto r = qel_on(a_, {"rc", at}, 90s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[no live session for '" + at + "'"), std::string::npos)
      << r.out << r.err << "\nB's info.json: " << qel::e2e::slurp(b_.home / "vunery/beta/info.json") << "\nB:\n"
      << b_.log() << "\nA:\n" << a_.log();
}

// beta at the controls of a terminal on B: a plain `qel rc beta@B`, or `qel go beta@B`,
// from A says that terminal holds the controls and the two ways on, and exits 0 as a
// refusal does, where it said there was no live session.
TEST_F(RemoteAttach, RcAndGoToASessionAnotherTerminalControlsSayWhoHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(host_beta());
  auto o = b_.command({"rc", "beta"});
  o.env["NO_COLOR"] = "1";
  auto p = qel::platform::spawn_pty(o, 50, 200);
  ASSERT_TRUE(p);
  qel::e2e::PtyReader at_b(std::move(*p));
  ASSERT_TRUE(at_b.seen("qel$")) << at_b.output() << "\nB:\n" << b_.log();
  // A's row of beta says it is controlled (the shell never binds, so A lists it unbound).
  auto row_controlled = [&] { return qel::e2e::holds_controlled_row(a_.identity(), "ops", b_.id, "beta"); };
  ASSERT_TRUE(qel::e2e::eventually(row_controlled, 60s, 250ms)) << a_.log();
  const std::string at = "beta@" + b_.id.substr(0, 12);
  for (const char* verb : {"rc", "go"}) {
    SCOPED_TRACE(verb);
    auto r = qel_on(a_, {verb, at}, 90s);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("no live session"), std::string::npos) << r.out;
    const auto said = r.out.find("'" + at + "' is controlled by a terminal on ");
    ASSERT_NE(said, std::string::npos) << r.out << r.err << "\nA:\n" << a_.log();
    const auto holder = r.out.substr(said + at.size() + 20, r.out.find(".\n", said) - said - at.size() - 20);
    EXPECT_NE(r.out.find("\n  qel rc " + at + " --view   to watch read-only\n", said), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  qel rc " + at + " --take   to take control (kicks " + holder + ")\n", said),
              std::string::npos)
        << r.out;
  }
}

TEST_F(RemoteAttach, RcOnOneNodeDrivesASessionHostedOnTheOther) {
  if (!qel::test::Tmux::available()) GTEST_SKIP() << "no tmux";
  ASSERT_NO_FATAL_FAILURE(host_beta());
  qel::test::Tmux tmux("qel-remote-" + std::to_string(::getpid()));
  const auto script = dir_.path() / "rc.sh";
  {
    std::ofstream s(script);
    for (const auto& [k, v] : a_.env()) s << "export " << k << "='" << v << "'\n";
    for (const auto& v : qel::e2e::session_vars()) s << "unset " << v << "\n";
    s << "unset TMUX\n'" << QEL_BINARY << "' rc beta@" << b_.id.substr(0, 12) << "\necho \"EXIT=$?\"\nsleep 60\n";
  }
  tmux.new_session("sh '" + script.string() + "'", 100, 30);
  EXPECT_TRUE(tmux.wait_screen("qel$", 30s)) << tmux.screen() << "\n" << b_.log();
  tmux.keys({"echo cross''-node-rc", "Enter"});
  EXPECT_TRUE(tmux.wait_screen("cross-node-rc", 30s)) << tmux.screen();
  tmux.keys({"C-b", "d"});
  EXPECT_TRUE(tmux.wait_screen("EXIT=0", 30s)) << tmux.screen();
  tmux.kill_server();
}

// B killed outright under an attach from A: nothing says goodbye, yet the pane turns to
// the same re-dial as after an orderly stop once B has been silent for a few seconds,
// well before the connection's idle timeout.
TEST_F(RemoteAttach, RcNoticesAKilledNodeAndRedials) {
  if (!qel::test::Tmux::available()) GTEST_SKIP() << "no tmux";
  ASSERT_NO_FATAL_FAILURE(host_beta());
  qel::test::Tmux tmux("qel-remote-kill-" + std::to_string(::getpid()));
  const auto script = dir_.path() / "rc-kill.sh";
  {
    std::ofstream s(script);
    for (const auto& [k, v] : a_.env()) s << "export " << k << "='" << v << "'\n";
    for (const auto& v : qel::e2e::session_vars()) s << "unset " << v << "\n";
    s << "unset TMUX\n'" << QEL_BINARY << "' rc beta@" << b_.id.substr(0, 12) << "\necho \"EXIT=$?\"\nsleep 60\n";
  }
  tmux.new_session("sh '" + script.string() + "'", 100, 30);
  ASSERT_TRUE(tmux.wait_screen("qel$", 30s)) << tmux.screen() << "\n" << b_.log();
  tmux.keys({"echo be''fore-kill", "Enter"});
  ASSERT_TRUE(tmux.wait_screen("before-kill", 30s)) << tmux.screen();
  qel::test::kill_processes_with_env("QEL_HOME=" + b_.home.string());
  qel::test::kill_and_reap(b_.proc);
  // Left idle: only the connection's own keep-alive can find B gone.
  EXPECT_TRUE(tmux.wait_screen("Reconnecting to ", 25s)) << tmux.screen() << "\nA:\n" << a_.log();
  tmux.kill_server();
}

}  // namespace
