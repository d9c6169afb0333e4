// A daemon that stops cleanly takes its socket files and its pid file with it, and
// only its own: real daemons on a temporary state home, stopped from the command line.
// Every process that carries the test's state home is killed in TearDown.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "platform/proc/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

class StopCleanup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t_.made()); }
  void TearDown() override {
    t_.sweep();
    qel::e2e::kill_and_reap(foreground_);
  }

  qel::platform::SpawnOptions options(std::vector<std::string> args) const {
    auto unset = qel::e2e::session_vars();
    unset.push_back("QEL_API_TOKEN");
    unset.push_back("QEL_USER_UMASK");
    return qel::e2e::qel_options(std::move(args), t_.env(), unset);
  }

  Ran qel(std::vector<std::string> args) const {
    Ran r = qel::e2e::run_child(options(std::move(args)), {}, 60s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }

  // The daemon's files: the socket names in the runtime directory, then daemon.pid
  // when it is there.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(t_.run / "qel-core", ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    if (fs::exists(t_.home / "daemon.pid")) names.push_back("daemon.pid");
    return names;
  }

  std::vector<std::string> while_running() const {
    const std::string h = qel::client::socket_hash_of(t_.home);
    return {"mesh-discovery", "qel-daemon-broker-" + h + ".sock", "qel-daemon-digest-" + h + ".sock",
            "qel-daemon-drive-" + h + ".sock",
            "qel-daemon-seed-" + h + ".sock", "qel-daemon-service-" + h + ".sock", "qel-daemon-tunnel-" + h + ".sock",
            "daemon.pid"};
  }
  // What stays once the daemon has gone: the discovery directory that every endpoint
  // of this runtime directory shares, with no entry of the daemon's left in it.
  std::vector<std::string> after_stop() const { return {"mesh-discovery"}; }
  bool discovery_empty() const { return fs::is_empty(t_.run / "qel-core" / "mesh-discovery"); }

  bool nothing_runs() const { return t_.processes().empty(); }

  qel::e2e::TempHome t_{"qel-stop"};
  std::optional<qel::platform::ChildProcess> foreground_;
};

TEST_F(StopCleanup, ABackgroundDaemonTakesItsSocketsAndPidFileWithIt) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto started = qel({"node", "start"});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return leftovers() == while_running(); })) << ::testing::PrintToString(leftovers());
    const std::string pid = slurp(t_.home / "daemon.pid");

    auto stopped = qel({"node", "stop"});
    ASSERT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_TRUE(eventually([&] { return nothing_runs(); }));
    EXPECT_EQ(leftovers(), after_stop()) << "daemon " << pid;
    EXPECT_TRUE(discovery_empty()) << "daemon " << pid;
  }
}

TEST_F(StopCleanup, AForegroundDaemonCleansUpAndASecondOneLeavesTheFirstsFilesAlone) {
  auto o = options({"node", "run"});
  o.null_stdio = true;
  auto child = qel::platform::spawn(o);
  ASSERT_TRUE(child) << child.error().text;
  foreground_.emplace(std::move(*child));
  ASSERT_TRUE(eventually([&] { return leftovers() == while_running(); })) << ::testing::PrintToString(leftovers());
  const std::string pid = slurp(t_.home / "daemon.pid");
  EXPECT_EQ(pid, std::to_string(foreground_->pid()));

  // A second daemon on the same home finds the pipes taken and gives up; what it leaves
  // is the first one's, untouched.
  auto second = qel({"node", "run"});
  EXPECT_EQ(second.code, 1) << second.err;
  EXPECT_EQ(leftovers(), while_running());
  EXPECT_EQ(slurp(t_.home / "daemon.pid"), pid);
  EXPECT_EQ(qel({"node", "status"}).code, 0);

  auto stopped = qel({"node", "stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  auto st = foreground_->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0u);
  EXPECT_EQ(leftovers(), after_stop());
  EXPECT_TRUE(discovery_empty());
}

}  // namespace
