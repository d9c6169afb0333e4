// A harness session bound with `qel api bind`, whose binder has exited while the
// session's own program lives on, is a live session: `rc` attaches to it instead of
// calling it defunct, and `go` attaches instead of reaping it and starting another.
// The spawn grace is 0, so a liveness rule that leaned on the binder would trip at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "client/daemon_control.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "support/reap.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/proctree.hpp"
#include "platform/proc/process.hpp"
#include "proto/json_build.hpp"

namespace qel::e2e {
namespace {

class BoundSessionLiveness : public ::testing::Test {
 protected:
  // Settings the daemon and the commands of a test run with.
  virtual std::map<std::string, std::string> settings() const { return {{"QEL_SPAWN_CLIENT_GRACE_MS", "0"}}; }

  void SetUp() override {
    ASSERT_TRUE(t_.made());
    auto env = t_.env();
    for (const auto& [k, v] : settings()) env[k] = v;
    t_.export_env(env, session_vars());
    platform::ignore_sigpipe();
    // The session binds itself and then idles in a shell builtin: once the binder is
    // gone, the session's program has no process below it.
    harness_adapter(t_, "binder",
                    "\"$Q\" api bind \"$QEL_AGENT_ID\" >/dev/null 2>&1\necho bound-and-idle\n"
                    "while read -r line; do :; done\n",
                    false);
    log_fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_EQ(start_daemon_logged(log_fd_, daemon_), "");
  }

  void TearDown() override {
    qel::test::stop_daemon_group(daemon_, 10s);
    if (log_fd_ >= 0) ::close(log_fd_);
    t_.sweep();
  }

  std::string logs() const { return slurp(log_) + slurp(t_.home / "logs" / "daemon.stderr.log"); }

  Ran qel(std::vector<std::string> args, std::chrono::milliseconds bound = 60s) {
    return run_child(qel_options(std::move(args)), Streams{std::nullopt, true, true}, bound);
  }

  std::optional<wire::msg::SessionInfo> session(const std::string& endpoint) { return hosted_session(endpoint); }

  std::string info_field(const std::string& key) {
    auto doc = proto::json::parse_value(slurp(t_.home / "vunery" / "alpha" / "info.json"));
    if (!doc) return {};
    auto v = proto::json::member(*doc, key);
    if (!v) return {};
    if (auto s = proto::json::string_of(*v)) return *s;
    if (auto n = proto::json::unsigned_of(*v)) return std::to_string(*n);
    return {};
  }

  TempHome t_{"qel-bound"};
  fs::path log_ = t_.root / "daemon.log";
  int log_fd_ = -1;
  std::optional<platform::ChildProcess> daemon_;
};

TEST_F(BoundSessionLiveness, AttachedToNotReapedAfterTheBinderExits) {
  ASSERT_EQ(qel({"endpoint", "create", "alpha"}).code, 0);
  auto started = qel({"endpoint", "start", "alpha"});
  ASSERT_EQ(started.code, 0) << started.err << logs();
  std::optional<wire::msg::SessionInfo> hosted;
  ASSERT_TRUE(eventually([&] { return (hosted = session("alpha")) && hosted->pid; }, 30s)) << logs();
  const std::uint32_t root = *hosted->pid;

  // Bound by the binder, which then exits: the record names a process that is gone.
  ASSERT_TRUE(eventually([&] { return info_field("pid_role") == "binder"; }, 30s)) << slurp(t_.home / "vunery/alpha/info.json");
  const auto binder = static_cast<std::uint32_t>(std::stoul(info_field("pid")));
  ASSERT_TRUE(eventually([&] { return !platform::proc::can_open(binder) && platform::proctree::descendants(root).empty(); },
                         30s));
  ASSERT_TRUE(platform::proc::can_open(root));

  // rc: no "defunct" verdict; it attaches and stays until it is stopped.
  auto rc = qel({"rc", "alpha", "--view"}, 5s);
  EXPECT_EQ(rc.out.find("defunct"), std::string::npos) << rc.out;
  // Attached: it runs until stopped, or detaches when its input ends.
  EXPECT_TRUE(rc.trouble == "qel did not finish in time" || rc.out.find("detached") != std::string::npos)
      << rc.trouble << "\n" << rc.out << rc.err;

  // go: the live session is attached to, never reaped and replaced.
  auto go = qel({"go", "alpha"}, 5s);
  EXPECT_EQ(go.out.find("defunct"), std::string::npos) << go.out;
  EXPECT_EQ(go.err.find("ENDPOINT_RUN"), std::string::npos) << go.err;
  auto after = session("alpha");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->session_id, hosted->session_id);
  EXPECT_EQ(after->pid, hosted->pid);
  EXPECT_TRUE(platform::proc::can_open(root));
  EXPECT_EQ(logs().find("SPAWN_ZOMBIE_REAP"), std::string::npos) << logs();
}

// A broker that keeps listing a session whose process it has killed (its exit waiter
// is switched off): the stop waits out its bound, finds the root gone and stamps the
// endpoint down with the stale-row note instead of claiming a survivor.
class StaleRowTeardown : public BoundSessionLiveness {
 protected:
  std::map<std::string, std::string> settings() const override { return {{"QEL_TEST_EXIT_WAITER_SUPPRESSED", "1"}}; }
};

TEST_F(StaleRowTeardown, AListedSessionWhoseRootIsGoneIsStoppedWithANote) {
  ASSERT_EQ(qel({"endpoint", "create", "alpha"}).code, 0);
  ASSERT_EQ(qel({"endpoint", "start", "alpha"}).code, 0) << logs();
  std::optional<wire::msg::SessionInfo> hosted;
  ASSERT_TRUE(eventually([&] { return (hosted = session("alpha")) && hosted->pid; }, 30s)) << logs();
  const std::uint32_t root = *hosted->pid;

  auto stopped = qel({"endpoint", "stop", "alpha"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_TRUE(stopped.err.starts_with("STOPPED:alpha: the broker still listed a session whose process (root pid " +
                                      std::to_string(root) +
                                      ") was already gone — a stale row, not a surviving host, so the endpoint was "
                                      "stamped down normally\nSTOPPED:alpha"))
      << stopped.err;
  EXPECT_EQ(stopped.err.find("STOP_FAIL"), std::string::npos) << stopped.err;
  EXPECT_EQ(info_field("status"), "offline");
}

}  // namespace
}  // namespace qel::e2e
