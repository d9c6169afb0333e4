// The attach client in a real terminal: tmux runs `qel rc` and `qel go` against a real
// `qel node run` on a temporary state home whose one harness adapter hosts `sh -i`;
// send-keys types, capture-pane reads the screen and pipe-pane keeps every byte the
// client wrote. Each pane records its stty state before and after the client ran.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "e2e/tmux/tmux_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qel::e2e::slurp;

const std::string kScreenReset = "\x1b[0m\x1b[r\x1b[?25h\x1b[?1049l\x1b[2J\x1b[H";
const std::string kDetached = "[detached — 'alpha' still running]";

class AttachTmux : public qel::e2e::TmuxHomeTest {
 protected:
  AttachTmux() : TmuxHomeTest("qel-tmux", "qel-test") {}

  std::string pane_log() const { return slurp(root_ / ("pane" + std::to_string(pane_) + ".log")); }

  // A fresh pane that runs `qel <args>` once every byte it writes is logged, then
  // prints its exit code and keeps the pane for the test to read.
  void start_pane(const std::string& args, const std::string& session = "t") {
    tmux_.target = session;
    const std::string r = root_.string();
    const std::string n = std::to_string(panes_ + 1);
    // The pane waits for the signal that its output is being logged.
    const std::string go = tmux_.command_line({"wait-for", "go" + n}) + "\n";
    ASSERT_TRUE(tmux_.renew_session(pane_script(go, "", args), 100, 30, 10s));
    (void)tmux_.run({"pipe-pane", "-t", tmux_.target, "-o", "cat >> '" + r + "/pane" + n + ".log'"});
    (void)tmux_.run({"wait-for", "-S", "go" + n});
  }

  // Back to an earlier pane, still running in its tmux session.
  void select(const std::string& session, int pane) {
    tmux_.target = session;
    pane_ = pane;
  }

  // The client ended with exit code 0, left the terminal as it found it, and wrote
  // the reset bytes before its one banner.
  void expect_clean_end(const std::string& banner) const {
    ASSERT_NO_FATAL_FAILURE(expect_restored(0, 60s));
    std::string log;
    ASSERT_TRUE(poll_until(
        [&] {
          log = pane_log();
          return log.find("EXIT=") != std::string::npos;
        },
        5s));
    auto reset = log.rfind(kScreenReset);
    ASSERT_NE(reset, std::string::npos);
    auto shown = log.find("\r\n" + banner, reset);
    EXPECT_NE(shown, std::string::npos) << log.substr(reset);
    EXPECT_EQ(log.find(banner), shown + 2) << "one banner only";
  }

  // Detaches the current pane's client from alpha's session, which goes on.
  void detach() const {
    keys({"C-b", "d"});
    expect_clean_end(kDetached);
  }

  // alpha made and started, and the starting command gone from its controls.
  void start_alpha() const {
    ASSERT_EQ(qel({"endpoint", "create", "alpha"}), 0);
    std::string err;
    ASSERT_EQ(qel({"endpoint", "start", "alpha"}, &err), 0) << err;
    ASSERT_TRUE(poll_until([&] { return info().find("\"controlled\":false") != std::string::npos; }, 10s)) << info();
  }

  // `qel go alpha` attached in a pane, then its node's daemon killed under it.
  void kill_the_daemon_under_go() {
    ASSERT_EQ(qel({"endpoint", "create", "alpha"}), 0);
    ASSERT_NO_FATAL_FAILURE(start_pane("go alpha"));
    ASSERT_TRUE(wait_screen("qel$")) << screen();
    const std::string pid = slurp(home_ / "daemon.pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
    ASSERT_TRUE(wait_screen("Reconnecting to local daemon", 10s)) << screen();
  }

  std::string info() const { return TmuxHomeTest::info("alpha"); }
};

TEST_F(AttachTmux, RcTypesResizesDetachesAndViews) {
  // The starting command lets go of the controls once it has ended.
  ASSERT_NO_FATAL_FAILURE(start_alpha());
  std::string err;

  ASSERT_NO_FATAL_FAILURE(start_pane("rc alpha"));
  ASSERT_NO_FATAL_FAILURE(echo_in_session("hel", "lo-attach"));
  // Someone at the controls and no terminal to confirm a kick: go leaves them be.
  ASSERT_TRUE(poll_until([&] { return info().find("\"controlled\":true") != std::string::npos; }, 10s)) << info();
  std::string go_err;
  EXPECT_EQ(qel({"go", "alpha"}, &go_err), 0);
  EXPECT_EQ(go_err.rfind("GO_CONTROLLED:alpha: someone is at its controls", 0), 0u) << go_err;
  EXPECT_NE(go_err.find("\nGO_CANCELLED:alpha: left at its controls; nothing attached\n"), std::string::npos) << go_err;
  (void)tmux_.run({"resize-window", "-t", tmux_.target, "-x", "90", "-y", "25"});
  keys({"stty size", "Enter"});
  ASSERT_TRUE(wait_screen("25 90")) << screen();
  ASSERT_NO_FATAL_FAILURE(detach());

  ASSERT_NO_FATAL_FAILURE(start_pane("rc alpha --view"));
  ASSERT_TRUE(wait_screen("qel$")) << screen();
  keys({"echo viewer-typed", "Enter"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(screen().find("viewer-typed\n"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(detach());

  const std::string est = slurp(home_ / "logs/obs/rc-establish.log");
  EXPECT_NE(est.find(" RC_ESTABLISH est_seq=0 endpoint=alpha intent=control conn="), std::string::npos) << est;
  EXPECT_NE(est.find(" RC_ESTABLISH est_seq=0 endpoint=alpha intent=viewer conn="), std::string::npos) << est;
}

TEST_F(AttachTmux, GoAsksBeforeKickingAndTakeDisplaces) {
  ASSERT_NO_FATAL_FAILURE(start_alpha());
  std::string err;

  ASSERT_NO_FATAL_FAILURE(start_pane("rc alpha", "t"));
  ASSERT_TRUE(wait_screen("qel$")) << screen();
  ASSERT_TRUE(poll_until([&] { return info().find("\"controlled\":true") != std::string::npos; }, 10s)) << info();
  // A second control attach is refused while the first holds the controls.
  std::string out;
  EXPECT_EQ(qel({"rc", "alpha"}, &err, &out), 0) << err;
  EXPECT_EQ(out,
            "'alpha' is controlled by another window on this machine.\n"
            "  qel rc alpha --view   to watch read-only\n"
            "  qel rc alpha --take   to take control (kicks another window on this machine)\n");

  // go asks; only a plain yes kicks.
  ASSERT_NO_FATAL_FAILURE(start_pane("go alpha", "u"));
  ASSERT_TRUE(wait_screen("Kick them off and take control? [y/N]:")) << screen();
  EXPECT_NE(screen().find("'alpha' is being driven"), std::string::npos) << screen();
  keys({"Yes", "Enter"});
  ASSERT_TRUE(wait_screen("EXIT=0")) << screen();
  EXPECT_NE(screen().find("GO_CANCELLED:alpha: left at its controls; nothing attached"), std::string::npos) << screen();

  ASSERT_NO_FATAL_FAILURE(start_pane("go alpha", "v"));
  ASSERT_TRUE(wait_screen("Kick them off and take control? [y/N]:")) << screen();
  keys({" y ", "Enter"});
  ASSERT_NO_FATAL_FAILURE(echo_in_session("kic", "ked"));

  const auto displaced = [&](const std::string& session, int pane) {
    select(session, pane);
    ASSERT_TRUE(wait_screen("EXIT=", 20s)) << screen();
    EXPECT_NE(screen().find("EXIT=0"), std::string::npos) << screen();
    const std::string log = pane_log();
    auto banner = log.find("\r\n[displaced — 'alpha' was taken over by ");
    EXPECT_NE(banner, std::string::npos) << log;
    EXPECT_LT(log.rfind(kScreenReset), banner);
    ASSERT_TRUE(poll_until([&] { return !stty_after().empty(); }, 5s));
    EXPECT_EQ(stty_after(), stty_before());
  };
  displaced("t", 1);

  ASSERT_NO_FATAL_FAILURE(start_pane("rc alpha --take", "w"));
  ASSERT_TRUE(wait_screen("qel$")) << screen();
  displaced("v", 3);

  select("w", 4);
  ASSERT_NO_FATAL_FAILURE(detach());
}

TEST_F(AttachTmux, GoStartsAStoppedEndpointAndWakesASuspendedOne) {
  ASSERT_EQ(qel({"endpoint", "create", "alpha"}), 0);

  // Never started: go starts it and attaches with control.
  ASSERT_NO_FATAL_FAILURE(start_pane("go alpha"));
  ASSERT_NO_FATAL_FAILURE(echo_in_session("go", "-one"));
  ASSERT_NO_FATAL_FAILURE(detach());
  EXPECT_NE(pane_log().find("ENDPOINT_RUN:alpha adapter=sh session="), std::string::npos) << pane_log();

  // Live and nobody at the controls: go attaches at once.
  ASSERT_TRUE(poll_until([&] { return info().find("\"controlled\":false") != std::string::npos; }, 10s)) << info();
  ASSERT_NO_FATAL_FAILURE(start_pane("go alpha"));
  ASSERT_TRUE(wait_screen("qel$")) << screen();
  ASSERT_NO_FATAL_FAILURE(detach());
  EXPECT_EQ(pane_log().find("ENDPOINT_RUN"), std::string::npos) << pane_log();

  std::string err;
  ASSERT_EQ(qel({"endpoint", "stop", "alpha"}, &err), 0) << err;
  ASSERT_EQ(qel({"endpoint", "suspend", "alpha"}, &err), 0) << err;
  ASSERT_NE(info().find("\"rest_state\":\"suspended\""), std::string::npos) << info();

  // Stopped and suspended: go wakes it first, brings a session up again, attaches;
  // the session's own end is the banner.
  ASSERT_NO_FATAL_FAILURE(start_pane("go alpha"));
  ASSERT_NO_FATAL_FAILURE(echo_in_session("go", "-two"));
  keys({"exit 3", "Enter"});
  expect_clean_end("[session 'alpha' ended (Some(3))]");
  const std::string log = pane_log();
  auto woke = log.find("WOKE:alpha (suspended -> active)");
  EXPECT_NE(woke, std::string::npos) << log;
  EXPECT_LT(woke, log.find("ENDPOINT_RUN:alpha")) << log;
  EXPECT_EQ(info().find("\"rest_state\":\"suspended\""), std::string::npos) << info();
}

TEST_F(AttachTmux, GoRefusals) {
  ASSERT_EQ(qel({"endpoint", "create", "alpha"}), 0);
  // No adapter recorded and none registered: nothing to choose.
  fs::remove_all(home_ / "adapters/sh");
  std::ofstream(home_ / "vunery/alpha/info.json") << R"({"id":"alpha","started":"0","pid":0,"session_id":"","state":"live_agent"})";
  std::string err;
  EXPECT_EQ(qel({"go", "alpha"}, &err), 2) << err;
  EXPECT_EQ(err.rfind("NO_HARNESS_ADAPTER:alpha: ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(home_ / "daemon.pid")) << "no daemon started for nothing";
  EXPECT_EQ(qel({"go", "ghost"}, &err), 2);
  EXPECT_EQ(err.rfind("NO_SUCH_ENDPOINT:ghost: nothing here by that name", 0), 0u) << err;

  // The engine room goes the way of rc, code prompt included; no terminal, no prompt.
  EXPECT_EQ(qel({"go", "engine-room"}, &err), 1);
  EXPECT_EQ(err,
            "RC_FAIL:engine-room: 'engine-room' asks for a bring-up code and stdin is not a terminal — pass --code "
            "<CODE> (the subnet's current member or admin code)\n");
  std::string out;
  EXPECT_EQ(qel({"rc", "engine-room", "--view", "--code", "123456"}, &err, &out), 0) << err;
  EXPECT_EQ(out,
            "The engine room has no viewport — it is never watched, from any machine.\n"
            "  qel rc engine-room          to take its controls at this machine\n");
  // A node-qualified target skips the local records and goes straight to rc.
  EXPECT_EQ(qel({"go", "engine-room@n1"}, &err, &out), 0);
  EXPECT_EQ(out,
            "The engine room takes its controls from its own node only.\n"
            "  Run `qel rc engine-room` on that machine.\n");
}

TEST_F(AttachTmux, DaemonKilledDuringAttachEndsWithTheLostBanner) {
  ASSERT_NO_FATAL_FAILURE(kill_the_daemon_under_go());
  expect_clean_end(
      "[session 'alpha' lost — the qel daemon is down and didn't come back within 30s. rc won't auto-start it. Bring "
      "it back with `qel node start`, then `qel rc alpha`]");
  EXPECT_NE(pane_log().find("Reconnecting to local daemon… 30s"), std::string::npos);
  const std::string re = slurp(home_ / "logs/obs/rc-reconnect.log");
  EXPECT_NE(re.find(" RC_RECONNECT_ATTEMPT endpoint=alpha target=local daemon attempt=1 elapsed_ms="),
            std::string::npos)
      << re;
}

TEST_F(AttachTmux, DaemonBackWithinTheWindowReattaches) {
  ASSERT_NO_FATAL_FAILURE(kill_the_daemon_under_go());

  // A fresh daemon and session under the same name: the re-dial finds it. On a loaded
  // machine the daemon a start launched can take longer than one start window to come
  // up; it goes on coming up, and the next start finds it.
  std::string err;
  int started = qel({"endpoint", "start", "alpha"}, &err);
  for (int again = 0; started != 0 && again < 5 && err.find("did not come up within the start window") != std::string::npos;
       ++again)
    started = qel({"endpoint", "start", "alpha"}, &err);
  ASSERT_EQ(started, 0) << err;
  ASSERT_TRUE(wait_screen("qel$", 25s)) << screen();
  keys({"echo ba''ck", "Enter"});
  ASSERT_TRUE(wait_screen("back")) << screen();
  ASSERT_NO_FATAL_FAILURE(detach());
  const std::string est = slurp(home_ / "logs/obs/rc-establish.log");
  // The re-dial's establishment counts every attempt before it, failed ones included.
  auto first = est.find(" RC_ESTABLISH est_seq=0 endpoint=alpha intent=control");
  ASSERT_NE(first, std::string::npos) << est;
  auto second = est.find(" RC_ESTABLISH est_seq=", first + 1);
  ASSERT_NE(second, std::string::npos) << est;
  const std::string zero = " RC_ESTABLISH est_seq=0 ";
  EXPECT_NE(est.compare(second, zero.size(), zero), 0) << est;
}

}  // namespace
