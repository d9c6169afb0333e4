// What the tests of qel in a real terminal share: a temporary state home whose one
// harness adapter, sh, hosts `sh -i` at the prompt "qel$ ", and a tmux server of the
// test's own whose panes run qel on that home. Each pane records its stty state
// before and after qel ran, and prints qel's exit code.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "support/tmux.hpp"

namespace qel::e2e {

class TmuxHomeTest : public ::testing::Test {
 protected:
  // `prefix` names the home's directory, `socket` the tmux server (with this process's
  // pid, so that runs side by side never meet); `vars` go into every qel's environment.
  TmuxHomeTest(std::string prefix, const std::string& socket, std::map<std::string, std::string> vars = {})
      : tmux_(socket + "-" + std::to_string(::getpid())), prefix_(std::move(prefix)), vars_(std::move(vars)) {}

  void SetUp() override {
    if (!test::Tmux::available()) GTEST_SKIP() << "no tmux";
    t_.emplace(prefix_);
    ASSERT_TRUE(t_->made());
    root_ = t_->root;
    home_ = t_->home;
    fs::create_directories(root_ / "src/sh");
    std::ofstream(root_ / "src/sh/manifest.toml")
        << "[adapter]\nname = \"sh\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"sh -i\"\n[env.PS1]\ndirection = \"inject\"\nvalue = \"qel$ \"\n";
    register_adapter(home_, "sh", root_ / "src/sh");
  }

  void TearDown() override {
    if (!t_) return;
    tmux_.kill_server();
    t_->sweep();
  }

  static bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return eventually(cond, limit, 100ms);
  }

  // The start of a shell line that runs qel on this home, without colour and outside
  // the sessions (tmux's included) of whoever runs the tests.
  std::string env_prefix() const {
    auto set = t_->env();
    set["NO_COLOR"] = "1";
    for (const auto& [k, v] : vars_) set[k] = v;
    auto unset = session_vars();
    unset.push_back("TMUX");
    return e2e::env_prefix(unset, set);
  }

  // One qel command off any terminal (in `qel_dir_` when one is set); its exit code,
  // its standard error and output when asked for.
  int qel(const std::vector<std::string>& args, std::string* err = nullptr, std::string* out = nullptr) const {
    const std::string cd = qel_dir_.empty() ? std::string() : "cd '" + qel_dir_.string() + "' && ";
    auto r = shell_run(cd + env_prefix(), args, root_);
    if (err) *err = r.err;
    if (out) *out = r.out;
    return r.code;
  }

  std::string screen() const { return tmux_.screen(); }
  bool wait_screen(std::string_view needle, std::chrono::milliseconds limit = 20s) const {
    return tmux_.wait_screen(needle, limit);
  }
  bool wait_gone(std::string_view needle, std::chrono::milliseconds limit = 10s) const {
    return tmux_.wait_gone(needle, limit);
  }
  void keys(std::vector<std::string> k) const { tmux_.keys(std::move(k)); }
  // Attached to a hosted shell: its prompt, and `head` `tail` echoed back (typed with an
  // empty quote between them, so that only the shell's output shows them joined).
  void echo_in_session(const std::string& head, const std::string& tail) const {
    ASSERT_TRUE(wait_screen("qel$", 30s)) << screen();
    keys({"echo " + head + "''" + tail, "Enter"});
    ASSERT_TRUE(wait_screen(head + tail)) << screen();
  }
  std::string stty_before() const { return slurp(root_ / ("stty" + std::to_string(pane_) + ".before")); }
  std::string stty_after() const { return slurp(root_ / ("stty" + std::to_string(pane_) + ".after")); }

  // A fresh pane's script, made the current pane: `head`, then qel with `vars` before it
  // and `rest` after it; its exit code is printed and the pane kept for the test to
  // read. The command that runs the script.
  std::string pane_script(const std::string& head, const std::string& vars, const std::string& rest) {
    pane_ = ++panes_;
    const std::string n = std::to_string(pane_);
    const std::string r = root_.string();
    std::ofstream(root_ / ("pane" + n + ".sh"))
        << head << "stty -g > '" << r << "/stty" << n << ".before'\n"
        << env_prefix() << (vars.empty() ? "" : " ") << vars << " '" << QEL_BINARY << "' " << rest << "\n"
        << "echo \"EXIT=$?\"\n"
        << "stty -g > '" << r << "/stty" << n << ".after'\n"
        << tmux_.command_line({"wait-for", "keep" + n}) << "\n";  // never signalled: kept until killed
    return "sh '" + r + "/pane" + n + ".sh'";
  }

  // The current pane's qel ended with `code` within `limit` and left the terminal as it
  // found it.
  void expect_restored(int code, std::chrono::milliseconds limit) const {
    ASSERT_TRUE(wait_screen("EXIT=", limit)) << screen();
    EXPECT_NE(screen().find("EXIT=" + std::to_string(code)), std::string::npos) << screen();
    ASSERT_TRUE(poll_until([&] { return !stty_after().empty(); }, 5s));
    EXPECT_FALSE(stty_before().empty());
    EXPECT_EQ(stty_after(), stty_before());
  }

  std::string info(const std::string& id) const { return slurp(home_ / "vunery" / id / "info.json"); }

  std::optional<TempHome> t_;
  fs::path root_, home_;
  fs::path qel_dir_;
  test::Tmux tmux_;
  int pane_ = 0;  // the current pane's files
  int panes_ = 0;

 private:
  std::string prefix_;
  std::map<std::string, std::string> vars_;
};

}  // namespace qel::e2e
