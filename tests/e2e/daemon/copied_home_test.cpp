// A copy of a live state home (`cp -r`) is a home of its own: its daemon.pid names the
// original's daemon, but commands run on the copy neither count that daemon as the
// copy's nor stop it, and the copy gets a daemon of its own. The original daemon is run
// both on its default home (no QEL_HOME: its XDG_DATA_HOME, a directory of the test's,
// names it) and with QEL_HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/daemon/daemon_processes.hpp"
#include "e2e/e2e_home.hpp"

namespace qel::e2e::copied_home {
namespace {

class CopiedHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    root_ = dir_.path();
    for (const auto& d : {run_dir(), user(), data()}) fs::create_directories(d);
    ::chmod(run_dir().c_str(), 0700);
  }
  void TearDown() override {
    qel::test::kill_processes_with_env("XDG_DATA_HOME=" + data().string(), 3);
    if (daemon_) kill_and_reap(daemon_);
  }

  fs::path run_dir() const { return root_ / "run"; }
  fs::path user() const { return root_ / "user"; }
  fs::path data() const { return root_ / "data"; }
  // Each case's own copy: one a stopped daemon may still be leaving is never reused.
  fs::path copy() const { return root_ / ("copy-" + std::to_string(round_)); }

  // The test's own user: HOME, XDG_DATA_HOME and the runtime directory are its dirs,
  // and the home is `home`, or the default one those name when none is given.
  platform::SpawnOptions options(std::vector<std::string> args, const std::optional<fs::path>& home) const {
    std::map<std::string, std::string> env = {{"HOME", user().string()},
                                              {"XDG_DATA_HOME", data().string()},
                                              {"XDG_RUNTIME_DIR", run_dir().string()},
                                              {"QEL_NTP_SERVER", "off"}};
    std::vector<std::string> removed = {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "VUN_SESSION_ID", "QEL_AGENT_ID",
                                        "QEL_ENDPOINT_ID", "QEL_API_TOKEN", "QEL_TEST_UNCLAIMED_HOME", "LOCALAPPDATA"};
    if (home) env["QEL_HOME"] = home->string();
    else removed.push_back("QEL_HOME");
    return qel_options(std::move(args), env, removed);
  }
  Ran qel(std::vector<std::string> args, const std::optional<fs::path>& home) const {
    Ran r = run_child(options(std::move(args), home), {std::nullopt, true, true}, 180s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }
  static std::string running(pid_t pid) { return "daemon: running (pid " + std::to_string(pid) + ")\n"; }

  // `qel node run` in the foreground on `home` (none: the default home at `original`);
  // up once its status says so from the original.
  void start_original(const fs::path& original, const std::optional<fs::path>& home) {
    fs::create_directories(original);
    std::ofstream(original / "daemon.json") << R"({"relay": "disabled"})";
    auto o = options({"node", "run"}, home);
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    const pid_t pid = daemon_->pid();
    ASSERT_TRUE(eventually([&] { return qel({"node", "status"}, home).out.starts_with(running(pid)); }, 60s))
        << slurp(original / "logs" / "daemon.stderr.log");
  }

  qel::test::TempDir dir_{"qel-copiedhome"};
  fs::path root_;
  std::optional<platform::ChildProcess> daemon_;
  int round_ = 0;
};

TEST_F(CopiedHome, ACopyOfALiveHomeGetsItsOwnDaemonAndLeavesTheOriginalsAlone) {
  struct Case {
    const char* what;
    bool default_home;
  };
  for (const Case c : {Case{"a daemon on its default home", true}, Case{"a daemon given QEL_HOME", false}}) {
    SCOPED_TRACE(c.what);
    ++round_;
    const fs::path original = c.default_home ? data() / "qel-core" : root_ / "original";
    const std::optional<fs::path> home = c.default_home ? std::nullopt : std::optional(original);
    ASSERT_NO_FATAL_FAILURE(start_original(original, home));
    const pid_t pid = daemon_->pid();
    // The daemon may answer before its pid file is written: the copy is taken once it is.
    ASSERT_TRUE(eventually([&] { return slurp(original / "daemon.pid") == std::to_string(pid); }, 60s));

    platform::SpawnOptions copying;
    copying.program = "cp";
    copying.args = {"-r", original.string(), copy().string()};
    // A file the daemon replaces meanwhile may be missed: the copy is of a live home.
    Ran cp = run_child(copying, {std::nullopt, true, true}, 60s);
    ASSERT_TRUE(fs::exists(copy() / "daemon.pid")) << cp.err;
    ASSERT_EQ(slurp(copy() / "daemon.pid"), std::to_string(pid));

    // The copy has no daemon yet, and a stop there stops nothing.
    Ran status = qel({"node", "status"}, copy());
    EXPECT_TRUE(status.out.starts_with("daemon: not running\n")) << status.out;
    Ran stop = qel({"node", "stop", "--force"}, copy());
    EXPECT_EQ(stop.err, "DAEMON_NOT_RUNNING (already stopped)\n");
    EXPECT_TRUE(qel({"node", "status"}, home).out.starts_with(running(pid)));

    // A start there starts the copy's own, which a stop there ends.
    Ran start = qel({"node", "start"}, copy());
    EXPECT_EQ(start.err, "DAEMON_STARTED\n") << start.out;
    std::vector<pid_t> copies;
    ASSERT_TRUE(eventually(
        [&] { return (copies = daemons_of(qel::test::processes_with_env("QEL_HOME=" + copy().string()))).size() == 1; },
        30s));
    EXPECT_NE(copies.front(), pid);
    EXPECT_TRUE(qel({"node", "status"}, copy()).out.starts_with(running(copies.front())));
    EXPECT_EQ(qel({"node", "start"}, copy()).err, "DAEMON_ALREADY_RUNNING\n");
    stop = qel({"node", "stop", "--force"}, copy());
    EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
    EXPECT_TRUE(eventually(
        [&] { return daemons_of(qel::test::processes_with_env("QEL_HOME=" + copy().string())).empty(); }, 30s));

    // The original served on throughout, and its own stop ends it.
    EXPECT_TRUE(qel({"node", "status"}, home).out.starts_with(running(pid)));
    EXPECT_EQ(qel({"node", "stop", "--force"}, home).err, "DAEMON_STOPPED\n");
    auto st = daemon_->wait_for(60s);
    ASSERT_TRUE(st && *st) << "the original's stop missed it";
    daemon_.reset();
  }
}

// An endpoint listening in the original is the original's: a send from the copy, which
// has its own daemon, is spooled in the copy and never reaches the original's listener,
// though the copied registry names that listener and its process runs.
TEST_F(CopiedHome, ACopysSendToAnEndpointLiveInTheOriginalIsSpooledInTheCopy) {
  ++round_;
  const fs::path original = root_ / "original";
  fs::create_directories(original);
  std::ofstream(original / "daemon.json") << R"({"relay": "disabled"})";
  const fs::path shown = root_ / "ready.out";
  auto listener = spawn_to_file(options({"ready", "origep"}, original), shown);
  ASSERT_TRUE(listener);
  ASSERT_TRUE(eventually([&] { return fs::exists(original / "vunery" / "origep" / "ready"); }, 60s));
  Ran here = run_child(options({"send", "origep"}, original), {"from the original", true, true}, 180s);
  EXPECT_NE(here.err.find("SENT:origep\n"), std::string::npos) << here.out << here.err;
  ASSERT_TRUE(eventually([&] { return slurp(shown).find("from the original") != std::string::npos; }, 60s));

  platform::SpawnOptions copying;
  copying.program = "cp";
  copying.args = {"-r", original.string(), copy().string()};
  Ran cp = run_child(copying, {std::nullopt, true, true}, 60s);
  ASSERT_EQ(cp.code, 0) << cp.err;
  // The original's live session is not the copy's, though its process runs.
  auto listed = [&](const fs::path& home) {
    Ran l = qel({"--json", "endpoint", "list"}, home);
    EXPECT_EQ(l.code, 0) << l.err;
    return l.out;
  };
  const auto online = [](const std::string& json) {
    return json.find(R"("id": "origep")") != std::string::npos && json.find(R"("alive": true)") != std::string::npos;
  };
  EXPECT_TRUE(online(listed(original))) << listed(original);
  EXPECT_FALSE(online(listed(copy()))) << listed(copy());
  EXPECT_EQ(qel({"node", "start"}, copy()).err, "DAEMON_STARTED\n");

  Ran sent = run_child(options({"send", "origep"}, copy()), {"from the copy", true, true}, 180s);
  EXPECT_NE(sent.err.find("QUEUED:origep\n"), std::string::npos) << sent.out << sent.err;
  // The copy's own backlog holds it; the original's listener never saw it.
  Ran backlog = qel({"ready", "origep", "--once"}, copy());
  EXPECT_NE(backlog.out.find("from the copy"), std::string::npos) << backlog.out << backlog.err;
  EXPECT_EQ(slurp(shown).find("from the copy"), std::string::npos) << slurp(shown);
  EXPECT_EQ(qel({"node", "stop", "--force"}, copy()).err, "DAEMON_STOPPED\n");
  kill_and_reap(listener);
}

}  // namespace
}  // namespace qel::e2e::copied_home
