// `qel` with no command in a real terminal: tmux runs the endpoint picker on a
// temporary state home; send-keys types, capture-pane reads the screen. Each pane
// records its stty state before and after the picker ran, so every way out (quit,
// attach, a set-up failure, a signal) is seen to leave the terminal as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "e2e/tmux/tmux_home.hpp"

namespace {
namespace picker_tmux_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qel::e2e::slurp;

class PickerTmux : public qel::e2e::TmuxHomeTest {
 protected:
  PickerTmux() : TmuxHomeTest("qel-picker", "qel-picker", {{"LANG", "C.UTF-8"}}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TmuxHomeTest::SetUp());
    if (IsSkipped()) return;
    // The endpoints work in a project directory of their own; panes start elsewhere
    // unless a test opens one there.
    work_ = root_ / "work";
    fs::create_directories(work_);
    qel_dir_ = work_;
    for (const char* id : {"alpha", "beta", "bravo"}) ASSERT_EQ(qel({"endpoint", "create", id}), 0) << id;
  }

  // A fresh pane that runs `qel` with no command (after `env`, extra variables; in `dir`
  // when one is given), then prints its exit code and keeps the pane for the test to read.
  void start_pane(const std::string& env = "", const std::string& redirect = "", const fs::path& dir = {}) {
    const std::string head = dir.empty() ? std::string() : "cd '" + dir.string() + "'\n";
    ASSERT_TRUE(tmux_.renew_session(pane_script(head, env, redirect), 100, 30, 10s));
  }

  // The picker open on its first screen.
  void open_picker(const fs::path& dir = {}) {
    ASSERT_NO_FATAL_FAILURE(start_pane("", "", dir));
    ASSERT_TRUE(wait_screen("Available endpoints:")) << screen();
  }

  // `key` moves the marker onto `row` (seen there), and Enter opens that row.
  void open_row(const std::string& key, const std::string& row) {
    keys({key});
    ASSERT_TRUE(wait_screen("\u276f " + row)) << screen();
    keys({"Enter"});
  }

  // Detaches from `id`'s session, which the picker leaves running as it ends.
  void detach(const std::string& id) {
    keys({"C-b", "d"});
    ASSERT_TRUE(wait_screen("[detached \u2014 '" + id + "' still running]", 30s)) << screen();
    expect_end(0);
  }

  // The picker ended with `code` and left the terminal as it found it.
  void expect_end(int code) const { expect_restored(code, 30s); }

  // The picker's own process: the pane shell's child.
  pid_t picker_pid() const {
    const std::string shell = tmux_.run({"display-message", "-p", "-t", "t", "#{pane_pid}"});
    const std::string sh = shell.substr(0, shell.find('\n'));
    std::string children = slurp(fs::path("/proc") / sh / "task" / sh / "children");
    std::istringstream in(children);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  fs::path work_;
};

TEST_F(PickerTmux, OpensFiltersMovesAndQuits) {
  ASSERT_NO_FATAL_FAILURE(open_picker());
  // The project tab holds nothing here: this directory is no endpoint's project.
  EXPECT_NE(screen().find("no endpoints \u2014 press n to create"), std::string::npos) << screen();
  keys({"Right"});
  // Freshly created endpoints are up but not yet bound.
  ASSERT_TRUE(wait_screen("\u276f \u25a0 alpha")) << screen();
  EXPECT_NE(screen().find("\u25a0 beta"), std::string::npos) << screen();
  EXPECT_NE(screen().find("status: UNBOUND"), std::string::npos) << screen();
  EXPECT_NE(screen().find("harness: sh"), std::string::npos) << screen();

  keys({"/"});
  keys({"-l", "br"});
  ASSERT_TRUE(wait_screen("/br_")) << screen();
  ASSERT_TRUE(wait_gone("beta")) << screen();
  EXPECT_NE(screen().find("\u276f \u25a0 bravo"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("alpha"), std::string::npos) << screen();
  // Erasing the filter brings every row back; Down moves the marker.
  keys({"BSpace", "BSpace"});
  ASSERT_TRUE(wait_screen("\u25a0 alpha")) << screen();
  keys({"Escape"});
  keys({"Down"});
  ASSERT_TRUE(wait_screen("\u276f \u25a0 beta")) << screen();

  // The options of the selected row, back to the list, and back once more leaves: the
  // list is the screen the picker opened on.
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("Confirm selection")) << screen();
  EXPECT_NE(screen().find("\u25a0 unbound \u2022 LOCAL"), std::string::npos) << screen();
  EXPECT_NE(screen().find("\u276f Attach now"), std::string::npos) << screen();
  keys({"Escape"});
  ASSERT_TRUE(wait_screen("Available endpoints:")) << screen();
  keys({"Escape"});
  expect_end(0);
  // The main screen is back: nothing of the picker is left on it.
  EXPECT_EQ(screen().find("What kind of endpoint?"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("Available endpoints:"), std::string::npos) << screen();
}

TEST_F(PickerTmux, EscGoesBackTheWayTheUserCameAndLeavesFromTheFirstScreen) {
  ASSERT_NO_FATAL_FAILURE(open_picker());
  keys({"Escape"});
  expect_end(0);
  EXPECT_EQ(screen().find("What kind of endpoint?"), std::string::npos) << screen();

  // The new-endpoint wizard backs out to the list it was opened from, and the list,
  // the first screen, leaves.
  ASSERT_NO_FATAL_FAILURE(open_picker());
  keys({"n"});
  ASSERT_TRUE(wait_gone("Available endpoints:")) << screen();
  keys({"Escape"});
  ASSERT_TRUE(wait_screen("Available endpoints:")) << screen();
  EXPECT_EQ(screen().find("What kind of endpoint?"), std::string::npos) << screen();
  keys({"Escape"});
  expect_end(0);

  // Ctrl+C leaves from inside the wizard.
  ASSERT_NO_FATAL_FAILURE(open_picker());
  keys({"n"});
  ASSERT_TRUE(wait_gone("Available endpoints:")) << screen();
  keys({"C-c"});
  expect_end(0);
  EXPECT_EQ(screen().find("Available endpoints:"), std::string::npos) << screen();
}

// Opened in the directory the endpoints work in, the first tab lists them at once,
// without waiting for the node's project index to catch up.
TEST_F(PickerTmux, TheProjectTabListsTheEndpointsOfThisDirectory) {
  ASSERT_NO_FATAL_FAILURE(open_picker(work_));
  EXPECT_NE(screen().find("[ work/ | "), std::string::npos) << screen();
  EXPECT_NE(screen().find("\u276f \u25a0 alpha"), std::string::npos) << screen();
  EXPECT_NE(screen().find("\u25a0 beta"), std::string::npos) << screen();
  EXPECT_NE(screen().find("\u25a0 bravo"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("no endpoints"), std::string::npos) << screen();
  EXPECT_NE(screen().find("project history: work"), std::string::npos) << screen();
  keys({"C-c"});
  expect_end(0);
}

// "Fork endpoint here" copies the selected endpoint under the id typed for it and
// starts the copy, attached, in the directory the picker runs in.
TEST_F(PickerTmux, ForkHereCopiesTheSelectedEndpointAndStartsTheCopyHere) {
  qel::e2e::write_subnet(home_);
  const fs::path here = root_ / "elsewhere";
  fs::create_directories(here);
  ASSERT_NO_FATAL_FAILURE(open_picker(here));
  ASSERT_NO_FATAL_FAILURE(open_row("Right", "\u25a0 alpha"));
  ASSERT_TRUE(wait_screen("Fork endpoint here --> " + here.string())) << screen();
  keys({"Down"});
  ASSERT_NO_FATAL_FAILURE(open_row("Down", "Fork endpoint here"));
  ASSERT_TRUE(wait_screen("Fork alpha --> " + here.string())) << screen();
  EXPECT_NE(screen().find("invalid: endpoint id must not be empty"), std::string::npos) << screen();
  keys({"-l", "alpha2"});
  ASSERT_TRUE(wait_screen("id: alpha2_")) << screen();
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("qel$", 30s)) << screen();
  keys({"echo for''ked-here; pwd", "Enter"});
  ASSERT_TRUE(wait_screen("forked-here")) << screen();
  ASSERT_NO_FATAL_FAILURE(detach("alpha2"));
  const std::string s = tmux_.run({"capture-pane", "-p", "-J", "-S", "-100", "-t", "t"});
  EXPECT_NE(s.find("FORKED:alpha -> alpha2 (home=lab, copied-then-independent)"), std::string::npos) << s;
  EXPECT_NE(s.find(here.string()), std::string::npos) << s;
  EXPECT_NE(info("alpha2").find("\"adapter\":\"sh\""), std::string::npos) << info("alpha2");
}

// A node in no subnet has no home for a fork: the picker says so and makes nothing.
TEST_F(PickerTmux, ForkHereOnANodeInNoSubnetMakesNothing) {
  ASSERT_NO_FATAL_FAILURE(open_picker());
  ASSERT_NO_FATAL_FAILURE(open_row("Right", "\u25a0 alpha"));
  ASSERT_TRUE(wait_screen("Fork endpoint here")) << screen();
  keys({"Down"});
  keys({"Down"});
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("id: _")) << screen();
  keys({"-l", "alpha3"});
  ASSERT_TRUE(wait_screen("id: alpha3_")) << screen();
  keys({"Enter"});
  expect_end(1);
  const std::string s = tmux_.run({"capture-pane", "-p", "-J", "-t", "t"});
  EXPECT_NE(s.find("NO_SUBNET:alpha -> alpha3: this node belongs to no subnet, and a fork needs one for its home "
                   "(nothing was forked)"),
            std::string::npos)
      << s;
  EXPECT_FALSE(fs::exists(home_ / "vunery" / "alpha3"));
}

// "Instantiate locally" on another node's endpoint says, before anything is made, that
// the bare name will then mean this node's one.
TEST_F(PickerTmux, InstantiateLocallySaysTheBareNameWillMeanTheLocalOne) {
  qel::e2e::write_subnet(home_);
  const std::string far(64, 'b');
  fs::create_directories(home_ / "identity" / "registry");
  std::ofstream(home_ / "identity" / "registry" / "lab.json")
      << "{\"by_id\":{\"delta\":[{\"node\":\"" << far
      << "\",\"status\":\"Active\",\"epoch\":1,\"node_label\":\"nodeB\"}]},\"node_labels\":{\"" << far
      << "\":{\"label\":\"nodeB\",\"epoch\":1}}}";
  ASSERT_NO_FATAL_FAILURE(open_picker());
  ASSERT_NO_FATAL_FAILURE(open_row("Left", "\u25a0 delta"));  // the subnets tab
  ASSERT_TRUE(wait_screen("Instantiate locally")) << screen();
  keys({"Down"});
  ASSERT_NO_FATAL_FAILURE(open_row("Down", "Instantiate locally"));
  ASSERT_TRUE(wait_screen("Choose your harness adapter for this endpoint:")) << screen();
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("id: delta_")) << screen();
  EXPECT_NE(screen().find("note: 'delta' is also an endpoint on nodeB"), std::string::npos) << screen();
  EXPECT_NE(screen().find("delta@bbbbbbbb"), std::string::npos) << screen();
  keys({"C-c"});
  expect_end(0);
  EXPECT_FALSE(fs::exists(home_ / "vunery" / "delta"));
}

TEST_F(PickerTmux, AttachesToALiveEndpointAfterRestoringTheTerminal) {
  std::string err;
  ASSERT_EQ(qel({"endpoint", "start", "alpha"}, &err), 0) << err;
  ASSERT_TRUE(poll_until([&] { return info("alpha").find("\"controlled\":false") != std::string::npos; }, 10s))
      << info("alpha");
  ASSERT_NO_FATAL_FAILURE(open_picker());
  ASSERT_NO_FATAL_FAILURE(open_row("Right", "\u25a0 alpha"));
  ASSERT_TRUE(wait_screen("\u276f Attach now")) << screen();
  EXPECT_NE(screen().find("View now (read-only)"), std::string::npos) << screen();
  keys({"Enter"});
  ASSERT_NO_FATAL_FAILURE(echo_in_session("picked", "-and-attached"));
  ASSERT_NO_FATAL_FAILURE(detach("alpha"));
}

TEST_F(PickerTmux, CreatesAnEndpointThroughTheWizardAndAttaches) {
  ASSERT_NO_FATAL_FAILURE(open_picker());
  keys({"n"});
  ASSERT_TRUE(wait_screen("Choose your harness adapter for this endpoint:")) << screen();
  EXPECT_NE(screen().find("\u276f sh"), std::string::npos) << screen();
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("\u250cNew sh endpoint")) << screen();
  EXPECT_NE(screen().find("invalid: endpoint id must not be empty"), std::string::npos) << screen();
  keys({"-l", "gam:"});
  ASSERT_TRUE(wait_screen("id: gam:_")) << screen();
  EXPECT_NE(screen().find("disallowed character"), std::string::npos) << screen();
  keys({"Enter"});  // refused: nothing happens
  keys({"BSpace"});
  keys({"-l", "ma"});
  ASSERT_TRUE(wait_screen("id: gamma_")) << screen();
  ASSERT_TRUE(wait_gone("invalid:")) << screen();
  // A resize only redraws, at the new size.
  (void)tmux_.run({"resize-window", "-t", "t", "-x", "80", "-y", "20"});
  const auto top_width = [&] {
    const std::string s = screen();
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size() && s[i] != '\n'; ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
  };
  ASSERT_TRUE(poll_until([&] { return top_width() == 80; }, 5s)) << screen();
  EXPECT_NE(screen().find("id: gamma_"), std::string::npos) << screen();
  EXPECT_NE(screen().find("\u2500\u2518\n"), std::string::npos) << screen();  // the whole border, corner too
  keys({"Enter"});
  ASSERT_NO_FATAL_FAILURE(echo_in_session("wiz", "ard-made"));
  ASSERT_NO_FATAL_FAILURE(detach("gamma"));
  EXPECT_NE(info("gamma").find("\"adapter\":\"sh\""), std::string::npos) << info("gamma");
}

TEST_F(PickerTmux, ChangesTheHarnessAdapterInPlaceWithAFlash) {
  fs::create_directories(root_ / "src/sh2");
  std::ofstream(root_ / "src/sh2/manifest.toml")
      << "[adapter]\nname = \"sh2\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
         "[session.self]\ncommand = \"sh -i\"\n";
  qel::e2e::register_adapter(home_, "sh2", root_ / "src/sh2");
  std::string err;
  ASSERT_EQ(qel({"endpoint", "stop", "alpha"}, &err), 0) << err;
  ASSERT_NO_FATAL_FAILURE(open_picker());
  keys({"Right"});
  ASSERT_TRUE(wait_screen("\u276f \u25a2 alpha")) << screen();  // stopped: offline
  EXPECT_NE(screen().find("n new \u00b7 x purge"), std::string::npos) << screen();
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("\u276f Start now")) << screen();
  EXPECT_NE(screen().find("/qel-alpha.sh"), std::string::npos) << screen();
  keys({"Down"});
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("Change harness adapter (applies to this endpoint):")) << screen();
  EXPECT_NE(screen().find("\u276f sh "), std::string::npos) << screen();
  keys({"Down"});
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("\u2713 harness adapter set: sh2")) << screen();
  EXPECT_NE(screen().find("Confirm selection"), std::string::npos) << screen();
  EXPECT_NE(info("alpha").find("\"adapter\":\"sh2\""), std::string::npos) << info("alpha");
  // The flash stays until the next key, even one that does nothing.
  keys({"Up"});
  ASSERT_TRUE(wait_gone("harness adapter set")) << screen();
  keys({"Escape"});
  ASSERT_TRUE(wait_screen("harness: sh2")) << screen();
  keys({"x"});
  ASSERT_TRUE(wait_screen("Purge alpha?")) << screen();
  keys({"Escape"});
  ASSERT_TRUE(wait_screen("Available endpoints:")) << screen();
  keys({"C-c"});
  expect_end(0);
}

TEST_F(PickerTmux, ResumesAPriorSessionFromTheLedger) {
  std::string err;
  ASSERT_EQ(qel({"endpoint", "start", "alpha"}, &err), 0) << err;
  ASSERT_EQ(qel({"endpoint", "stop", "alpha"}, &err), 0) << err;
  // A session the harness reported earlier, as its hook records it.
  std::ofstream(home_ / "vunery/alpha/sessions.log")
      << "{\"ts\":\"2025-01-02T15:04:05Z\",\"session_id\":\"earlier-9f3a1\",\"trigger\":\"boot\",\"cwd\":\""
      << root_.string() << "\",\"ordinal\":1,\"adapter\":\"sh\"}\n";
  ASSERT_NO_FATAL_FAILURE(open_picker());
  ASSERT_NO_FATAL_FAILURE(open_row("Right", "\u25a2 alpha"));
  ASSERT_TRUE(wait_screen("Resume from history")) << screen();
  keys({"Down"});
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("Resume from a prior session:")) << screen();
  EXPECT_NE(screen().find("\u276f "), std::string::npos) << screen();
  EXPECT_NE(screen().find("\u276f " + root_.filename().string() + " [sh] - "), std::string::npos) << screen();
  EXPECT_NE(screen().find("-2025 (\u20269f3a1)"), std::string::npos) << screen();
  EXPECT_NE(screen().find("h headless \u00b7 s shortcut"), std::string::npos) << screen();
  keys({"Enter"});
  ASSERT_NO_FATAL_FAILURE(echo_in_session("res", "umed"));
  ASSERT_NO_FATAL_FAILURE(detach("alpha"));
  EXPECT_NE(info("alpha").find("\"adapter\":\"sh\""), std::string::npos) << info("alpha");
}

TEST_F(PickerTmux, ResumeOfASessionWhoseAdapterIsGoneIsRefusedInThePlainConsole) {
  std::string err;
  ASSERT_EQ(qel({"endpoint", "stop", "alpha"}, &err), 0) << err;
  std::ofstream(home_ / "vunery/alpha/sessions.log")
      << "{\"ts\":\"2025-01-02T15:04:05Z\",\"session_id\":\"earlier-9f3a1\",\"trigger\":\"boot\",\"ordinal\":1,"
         "\"adapter\":\"gone\"}\n";
  ASSERT_NO_FATAL_FAILURE(open_picker());
  ASSERT_NO_FATAL_FAILURE(open_row("Right", "\u25a2 alpha"));
  ASSERT_TRUE(wait_screen("Resume from history")) << screen();
  keys({"Down"});
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("[gone] - ")) << screen();
  keys({"Enter"});
  expect_end(1);
  const std::string s = tmux_.run({"capture-pane", "-p", "-J", "-t", "t"});  // wrapped lines joined
  EXPECT_NE(s.find("RESUME_ADAPTER_UNREGISTERED:alpha: the recorded session adapter 'gone' is not an active "
                   "registered adapter on this node ("),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("Resume from a prior session:"), std::string::npos) << s;
  EXPECT_NE(info("alpha").find("\"adapter\":\"sh\""), std::string::npos) << info("alpha");
}

TEST_F(PickerTmux, SetUpFailureRestoresTheTerminalBeforeItsVerdict) {
  start_pane("TERM=qel-no-such-terminal");
  expect_end(1);
  const std::string s = screen();
  auto verdict = s.find("PICKER_TTY_FAIL: cannot open the terminal of type 'qel-no-such-terminal'");
  EXPECT_NE(verdict, std::string::npos) << s;
  EXPECT_LT(verdict, s.find("EXIT=1")) << s;
}

TEST_F(PickerTmux, InputFromElsewhereGivesTheHelpInstead) {
  start_pane("", "< /dev/null");
  expect_end(0);
  EXPECT_EQ(screen().find("Available endpoints:"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("What kind of endpoint?"), std::string::npos) << screen();
}

TEST_F(PickerTmux, ASignalLeavesTheTerminalSane) {
  ASSERT_NO_FATAL_FAILURE(open_picker());
  pid_t pid = 0;
  ASSERT_TRUE(poll_until([&] { return (pid = picker_pid()) > 0; }, 5s));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_end(143);
  EXPECT_EQ(screen().find("Available endpoints:"), std::string::npos) << screen();
}

}  // namespace picker_tmux_test
}  // namespace
