// The README's quick start as a new user runs it, on a fresh temporary state home with
// one harness adapter registered: create, start, list, suspend, wake, stop, whoami and
// node status, with the refusals a user meets on the way. Every process that carries
// the test's state home is killed in TearDown.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class QuickStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-qs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    run_ = root_ / "run";
    fs::create_directories(home_);
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    std::ofstream(home_ / "daemon.json") << R"({"relay": "disabled"})";
    // One harness adapter whose session is a long sleep.
    fs::create_directories(root_ / "src/h");
    std::ofstream(root_ / "src/h/manifest.toml")
        << "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"sleep 300\"\n";
    fs::create_directories(home_ / "adapters/h");
    std::ofstream(home_ / "adapters/h/record.toml")
        << "name = \"h\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" << (root_ / "src/h").string()
        << "\"\nregistered_at_ms = 1\nactive = true\n";
  }

  void TearDown() override {
    for (int round = 0; round < 3; ++round) {
      auto pids = processes_of_home();
      if (pids.empty()) break;
      for (auto pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<pid_t> processes_of_home() const {
    std::vector<pid_t> out;
    const std::string needle = "QEL_HOME=" + home_.string();
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::string environ = slurp(e.path() / "environ");
      for (std::size_t at = 0; at < environ.size();) {
        std::size_t end = environ.find('\0', at);
        if (end == std::string::npos) end = environ.size();
        if (environ.compare(at, end - at, needle) == 0) {
          out.push_back(pid);
          break;
        }
        at = end + 1;
      }
    }
    return out;
  }

  // One qel command with both streams captured, bounded by `timeout`. The arguments
  // are the test's own fixed words, quoted for the shell.
  Ran qel(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) const {
    std::string cmd = "env -u VUN_SESSION_ID -u QEL_AGENT_ID -u QEL_ENDPOINT_ID -u SUDO_UID -u SUDO_GID NO_COLOR=1";
    cmd += " QEL_HOME='" + home_.string() + "' XDG_RUNTIME_DIR='" + run_.string() + "' QEL_NTP_SERVER=off";
    for (const auto& [k, v] : extra) cmd += " " + k + "='" + v + "'";
    cmd += " timeout 60 '" + std::string(QEL_BINARY) + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null >'" + (root_ / "out").string() + "' 2>'" + (root_ / "err").string() + "'";
    int st = std::system(cmd.c_str());
    Ran r;
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(root_ / "out");
    r.err = slurp(root_ / "err");
    return r;
  }

  std::string info() const { return slurp(home_ / "vunery/alpha/info.json"); }

  fs::path root_, home_, run_;
};

TEST_F(QuickStart, CreateStartListSuspendWakeStop) {
  auto status = qel({"node", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out.rfind("daemon: not running\n", 0), 0u) << status.out;

  auto created = qel({"endpoint", "create", "alpha"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.err,
            "ENDPOINT_CREATED:alpha adapter=h (bring it up with qel endpoint start alpha, or go straight to it with qel "
            "go alpha)\n");
  const std::string minted = info();
  EXPECT_NE(minted.find("\"status\":\"unbound\""), std::string::npos);

  // Refusals: a clear line, the documented code, nothing on disk changed.
  auto again = qel({"endpoint", "create", "alpha"});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err.rfind("ENDPOINT_EXISTS:alpha: create MINTS a new endpoint", 0), 0u) << again.err;
  auto bad = qel({"endpoint", "create", "bad:id"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err.rfind("INVALID_ID:bad:id: endpoint id has a disallowed character ':' at position 3", 0), 0u);
  auto ghost = qel({"endpoint", "start", "ghost"});
  EXPECT_EQ(ghost.code, 2);
  EXPECT_EQ(ghost.err,
            "NO_SUCH_ENDPOINT:ghost: endpoint start works on an endpoint that already exists — mint this one with qel "
            "endpoint create ghost, or check the spelling with qel endpoint list\n");
  EXPECT_EQ(info(), minted);
  EXPECT_FALSE(fs::exists(home_ / "vunery/bad:id"));
  EXPECT_FALSE(fs::exists(home_ / "vunery/ghost"));

  auto started = qel({"endpoint", "start", "alpha"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_TRUE(std::regex_search(
      started.err, std::regex("ENDPOINT_RUN:alpha adapter=h session=[0-9a-f]{64} pid=[0-9]+\n"
                              "ENDPOINT_RUN_STARTED:alpha \\(attach with qel rc alpha\\)\n$")))
      << started.err;

  // The daemon clears `controlled` once the starting command's link lets go; wait for
  // that before taking the snapshot the refusal must leave alone.
  for (int i = 0; i < 100 && info().find("\"controlled\":false") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  const std::string before_conflict = info();
  auto conflict = qel({"endpoint", "start", "alpha"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_EQ(conflict.err,
            "ENDPOINT_CREATE_CONFLICT:alpha: a live session already exists — no session was created (attach with qel "
            "rc alpha, or resume with --resume)\n");
  EXPECT_EQ(info(), before_conflict);

  auto listed = qel({"endpoint", "list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_NE(listed.out.find("  \u25a0 alpha  -  live_agent  UNBOUND\n  Total: 1\n"), std::string::npos) << listed.out;
  auto bare = qel({"endpoint"});
  EXPECT_EQ(bare.out, listed.out);
  auto json = qel({"--json", "endpoint", "list"});
  EXPECT_EQ(json.code, 0);
  EXPECT_NE(json.out.find("\"self\": null"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"id\": \"alpha\""), std::string::npos);

  auto running = qel({"node", "status"});
  EXPECT_TRUE(std::regex_search(running.out, std::regex("^daemon: running \\(pid [0-9]+\\)\n"))) << running.out;
  EXPECT_NE(running.out.find("local endpoints:\n  alpha "), std::string::npos);

  // Inside the session the agent learns which endpoint it is.
  auto who = qel({"whoami"}, {{"QEL_AGENT_ID", "alpha"}});
  EXPECT_EQ(who.code, 0);
  EXPECT_EQ(who.out.rfind("SELF: alpha  live_agent  ready=false", 0), 0u) << who.out;
  auto nobody = qel({"whoami"});
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.err, "NO_PERCH: this session owns no endpoint on this node\n");

  auto suspended = qel({"endpoint", "suspend", "alpha"});
  EXPECT_EQ(suspended.code, 0);
  EXPECT_EQ(suspended.err, "SUSPENDED:alpha (active -> suspended)\n");
  EXPECT_EQ(qel({"endpoint", "suspend", "alpha"}).err, "NO_EDGE:alpha (already in the target state)\n");
  auto woke = qel({"endpoint", "wake", "alpha"});
  EXPECT_EQ(woke.code, 0);
  EXPECT_EQ(woke.err, "WOKE:alpha (suspended -> active)\n");

  auto stopped = qel({"endpoint", "stop", "alpha"});
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.err, "STOPPED:alpha (no ready marker)\n");
  EXPECT_NE(info().find("\"status\":\"offline\""), std::string::npos);
  auto listed_after = qel({"endpoint", "list"});
  EXPECT_NE(listed_after.out.find("alpha  -  live_agent  OFFLINE\n"), std::string::npos) << listed_after.out;

  auto nothing = qel({"endpoint", "stop", "ghost"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_EQ(nothing.err.rfind("NO_SUCH_ENDPOINT:ghost: nothing by that id exists on ", 0), 0u) << nothing.err;

  // The stopped endpoint starts again on its remembered adapter.
  auto restarted = qel({"endpoint", "start", "alpha"});
  EXPECT_EQ(restarted.code, 0) << restarted.err;

  auto node_stop = qel({"node", "stop", "--force"});
  EXPECT_EQ(node_stop.code, 0) << node_stop.err;
  // The daemon winds down after the stop is acknowledged.
  Ran after;
  for (int i = 0; i < 100; ++i) {
    after = qel({"node", "status"});
    if (after.out.rfind("daemon: not running\n", 0) == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after.out.rfind("daemon: not running\n", 0), 0u) << node_stop.err << after.out;
}

}  // namespace
