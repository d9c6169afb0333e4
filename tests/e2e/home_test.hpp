// Fixtures of one temporary state home that this process shares with the qel it runs:
// the test asks the same daemon through the library that its commands ask, so the
// home is in this process's environment too for as long as the test runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "platform/proc/process.hpp"

namespace qel::e2e {

// The home with this process under what qel's commands get (`env()` set, `removed_env()`
// taken out), and the daemon the test spawns. At the end that daemon is asked to stop,
// then killed, and every process of the home is swept.
class ExportedHomeTest : public ::testing::Test {
 protected:
  explicit ExportedHomeTest(const std::string& prefix) : t_(prefix) {}

  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(env(), removed_env());
  }
  void TearDown() override {
    if (daemon_) (void)run_child(options({"node", "stop"}), {}, 30s);
    kill_and_reap(daemon_);
    t_.sweep();
  }

  virtual std::map<std::string, std::string> env() const { return t_.env(); }
  virtual std::vector<std::string> removed_env() const { return session_vars(); }

  platform::SpawnOptions options(std::vector<std::string> args) const {
    return qel_options(std::move(args), env(), removed_env());
  }

  // `qel node run` off any terminal, in a process group of its own, as `daemon_`; `tune`
  // changes how it is spawned first.
  void spawn_daemon(const std::function<void(platform::SpawnOptions&)>& tune = {}) {
    auto o = options({"node", "run"});
    if (tune) tune(o);
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
  }

  std::string log() const { return slurp(t_.home / "logs" / "daemon.stderr.log"); }

  TempHome t_;
  const fs::path &root_ = t_.root, &home_ = t_.home, &run_ = t_.run;
  std::optional<platform::ChildProcess> daemon_;
};

// The home's state home and runtime directory exported into this process, and qel run
// through the shell on it; every process of the home is swept at the end.
class ShellHomeTest : public ::testing::Test {
 protected:
  // `vars` go into each qel's environment over the home's.
  explicit ShellHomeTest(const std::string& prefix, std::map<std::string, std::string> vars = {})
      : t_(prefix), vars_(std::move(vars)) {}

  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env({{"QEL_HOME", t_.home.string()}, {"XDG_RUNTIME_DIR", t_.run.string()}});
  }
  void TearDown() override { t_.sweep(); }

  // One qel command without colour and outside the caller's sessions (and api token),
  // `input` on its standard input; both streams captured.
  Ran qel(const std::vector<std::string>& args, const std::string& input = "") const {
    auto set = t_.env();
    set["NO_COLOR"] = "1";
    for (const auto& [k, v] : vars_) set[k] = v;
    auto unset = session_vars();
    unset.push_back("QEL_API_TOKEN");
    return shell_run(env_prefix(unset, set), args, t_.root, input);
  }

  TempHome t_;

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace qel::e2e
