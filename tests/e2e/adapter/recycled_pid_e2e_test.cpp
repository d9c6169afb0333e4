// A dead endpoint is never taken for a live one because its process number came back:
// a harness session on beta, its daemon killed by SIGKILL so that the listener that
// info.json records ends with it, then an unrelated process (`sleep 300`) given that
// very pid. All of it runs in a pid namespace of the test's own (`unshare --pid`),
// where writing pid−1 to /proc/sys/kernel/ns_last_pid hands the next process the pid.
// The listing, node status, whoami and send say offline with the daemon down, and
// again once the daemon has started without bringing the session back. And the other
// way round: a step of the wall clock (a /proc/stat whose boot time moved, bind-mounted
// in the namespace) leaves a live listener online on every road.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "e2e/adapter/adapter_home.hpp"
#include "support/regex.hpp"

namespace {

namespace fs = std::filesystem;
using qel::e2e::slurp;

// The init of the namespace. Each road's output follows a "=== <road>" line; a step
// that cannot be done ends it with a STEP_ line and a non-zero code.
constexpr const char* kPrelude = R"sh(info="$QEL_HOME/vunery/beta/info.json"
# Waits up to 60 s for the condition (shell text) to hold.
until_true() {
  i=0
  while ! eval "$1"; do
    i=$((i + 1))
    if [ $i -ge 600 ]; then echo "STEP_TIMEOUT: $1"; exit 3; fi
    sleep 0.1
  done
}
)sh";

constexpr const char* kScript = R"sh(number() { sed -n "s/.*\"$1\":\([0-9][0-9]*\).*/\1/p" "$info"; }
text() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" "$info"; }
# No process but this one is left in the namespace (the glob starts none).
alone() { for d in /proc/[0-9]*; do [ "$d" = /proc/1 ] || return 1; done; }
roads() {
  echo "=== list"; qel endpoint list 2>&1
  echo "=== json"; qel --json endpoint list 2>&1
  echo "=== status"; qel node status 2>&1
  echo "=== whoami"; VUN_SESSION_ID="$session" qel whoami 2>&1
  echo "=== send"; echo r | qel send beta 2>&1
  echo "=== after send"; qel --json endpoint list 2>&1
  echo "=== end"
}

qel endpoint start beta >/dev/null 2>&1 || { echo "STEP_FAIL: endpoint start"; exit 4; }
until_true 'grep -q "\"pid_role\":\"relay\"" "$info" 2>/dev/null && [ -e "$QEL_HOME/vunery/beta/ready" ]'
# Its rest intent is no longer active: nothing brings the session back by itself.
qel endpoint suspend beta >/dev/null 2>&1 || { echo "STEP_FAIL: endpoint suspend"; exit 4; }
listener=$(number pid)
session=$(text session_id)
daemon=$(qel node status 2>/dev/null | sed -n 's/^daemon: running (pid \([0-9]*\)).*/\1/p')
[ -n "$listener" ] && [ -n "$daemon" ] || { echo "STEP_FAIL: no listener or daemon pid"; exit 4; }
echo "LISTENER $listener"
kill -9 "$daemon"
until_true alone
echo $((listener - 1)) >/proc/sys/kernel/ns_last_pid || { echo "STEP_FAIL: ns_last_pid"; exit 5; }
sleep 300 &
recycled=$!
until_true '[ "$(tr "\0" " " </proc/$recycled/cmdline)" = "sleep 300 " ]'
echo "RECYCLED $recycled $(tr '\0' ' ' </proc/$recycled/cmdline)"
echo "### daemon down"
roads
qel node start >/dev/null 2>&1 || { echo "STEP_FAIL: node start"; exit 6; }
until_true 'qel node status 2>/dev/null | grep -q "^daemon: running"'
echo "### daemon back"
roads
echo "RECORD $(cat "$info")"
)sh";

// The text between "=== <road>\n" and the next "=== " line, from `from` on.
std::string road(const std::string& out, const std::string& name, std::size_t from) {
  const std::string head = "=== " + name + "\n";
  auto at = out.find(head, from);
  if (at == std::string::npos) return "<no " + name + ">";
  at += head.size();
  return out.substr(at, out.find("=== ", at) - at);
}

// The init of the namespace for the clock step: the roads before the step and after it.
constexpr const char* kClockStepScript = R"sh(roads() {
  echo "=== list"; qel endpoint list 2>&1
  echo "=== json"; qel --json endpoint list 2>&1
  echo "=== status"; qel node status 2>&1
  echo "=== send"; echo r | qel send beta 2>&1
  echo "=== end"
}

qel endpoint start beta >/dev/null 2>&1 || { echo "STEP_FAIL: endpoint start"; exit 4; }
until_true 'grep -q "\"pid_role\":\"relay\"" "$info" 2>/dev/null && [ -e "$QEL_HOME/vunery/beta/ready" ]'
echo "### before the step"
roads
# Every process of the namespace, the daemon and the listener among them, now reads a
# boot time one second later, as after the clock was stepped forward by a second.
awk '$1 == "btime" { $2 = $2 + 1 } { print }' /proc/stat >"$QEL_HOME/../stat.stepped" || { echo "STEP_FAIL: copy"; exit 5; }
before=$(sed -n 's/^btime //p' /proc/stat)
mount --bind "$QEL_HOME/../stat.stepped" /proc/stat || { echo "STEP_SKIP: no copy over /proc/stat here"; exit 77; }
[ "$(sed -n 's/^btime //p' /proc/stat)" = $((before + 1)) ] || { echo "STEP_FAIL: btime did not move"; exit 5; }
echo "### after the step"
roads
echo "RECORD $(cat "$info")"
)sh";

class RecycledPid : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.t.made());
    auto added = h_.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
    ASSERT_EQ(added.code, 0) << added.err;
    ASSERT_EQ(h_.qel({"endpoint", "create", "beta"}).code, 0);
  }

  // The shell script `script` as the init of a new pid namespace (made by the `unshare`
  // command line given), with the home's environment: its exit code, both streams in `out`.
  int in_own_pid_namespace(const std::string& unshare, const fs::path& script, std::string& out) const {
    auto set = h_.t.env();
    set["NO_COLOR"] = "1";
    set["PATH"] = qel::e2e::path_with_qel_first();
    const std::string cmd = "cd '" + h_.work().string() + "' && " +
                            qel::e2e::env_prefix(qel::e2e::session_vars(), set) + " timeout 180 " + unshare + " sh '" +
                            script.string() + "' >'" + (h_.t.root / "ns.out").string() + "' 2>&1 </dev/null";
    const int st = std::system(cmd.c_str());
    out = slurp(h_.t.root / "ns.out");
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // The `unshare` command line that makes a pid namespace of the test's own here (root
  // makes it directly; elsewhere a user namespace may), or empty with `said` why not.
  std::string own_pid_namespace(std::string& said) const {
    const fs::path probe = h_.t.root / "probe.sh";
    std::ofstream(probe) << "echo 1 >/proc/sys/kernel/ns_last_pid\n";
    for (std::string u : {"unshare --pid --fork --mount-proc --kill-child",
                          "unshare --user --map-root-user --pid --fork --mount-proc --kill-child"})
      if (in_own_pid_namespace(u, probe, said) == 0) return u;
    return {};
  }

  // The script (after kPrelude) as the init of a pid namespace of the test's own: its
  // exit code, both streams in `out`; none, with `out` saying why, when no namespace
  // can be made here.
  std::optional<int> run_as_init(const char* body, std::string& out) const {
    const std::string unshare = own_pid_namespace(out);
    if (unshare.empty()) return std::nullopt;
    const fs::path script = h_.t.root / "init.sh";
    std::ofstream(script) << kPrelude << body;
    return in_own_pid_namespace(unshare, script, out);
  }

  qel::e2e::AdapterHome h_{"qel-recycle"};
};

using ClockStep = RecycledPid;

TEST_F(RecycledPid, ADeadListenersPidGivenToAnotherProcessIsNotLiveOnAnyRoad) {
  std::string out;
  const auto code = run_as_init(kScript, out);
  if (!code) GTEST_SKIP() << "no pid namespace of the test's own: " << out;
  ASSERT_EQ(*code, 0) << out;

  // The pid the record names is the unrelated process's now.
  const auto listener = qel::test::first_capture(out, "(?:^|\n)LISTENER ([0-9]+)\n");
  ASSERT_TRUE(listener) << out;
  EXPECT_NE(out.find("\nRECYCLED " + *listener + " sleep 300 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("RECORD {\"id\":\"beta\""), std::string::npos) << out;
  EXPECT_NE(out.find(",\"pid\":" + *listener + ","), std::string::npos) << "the record still names it\n" << out;

  for (const char* phase : {"### daemon down\n", "### daemon back\n"}) {
    SCOPED_TRACE(phase);
    const auto from = out.find(phase);
    ASSERT_NE(from, std::string::npos) << out;
    EXPECT_TRUE(qel::test::contains_match(road(out, "list", from), "\n  \u25a2 beta  (-|work/)  live_agent  OFFLINE\n"))
        << road(out, "list", from);
    EXPECT_NE(road(out, "json", from).find("\"alive\": false,"), std::string::npos) << road(out, "json", from);
    EXPECT_TRUE(qel::test::contains_match(road(out, "status", from), "\n  beta +live_agent +ready=true alive=false\n$"))
        << road(out, "status", from);
    EXPECT_EQ(road(out, "whoami", from).rfind("SELF: beta  live_agent  ready=true alive=false  ", 0), 0u)
        << road(out, "whoami", from);
    // An offline endpoint's message waits in its spool; the registered address of the
    // dead listener is dropped on the way.
    EXPECT_EQ(road(out, "send", from), "QUEUED:beta\n");
    EXPECT_NE(road(out, "after send", from).find("\"address\": null,"), std::string::npos)
        << road(out, "after send", from);
  }
}

TEST_F(ClockStep, AStepOfTheWallClockLeavesALiveListenerOnlineOnEveryRoad) {
  std::string out;
  const auto code = run_as_init(kClockStepScript, out);
  if (!code) GTEST_SKIP() << "no pid namespace of the test's own: " << out;
  if (*code == 77) GTEST_SKIP() << out;
  ASSERT_EQ(*code, 0) << out;

  for (const char* phase : {"### before the step\n", "### after the step\n"}) {
    SCOPED_TRACE(phase);
    const auto from = out.find(phase);
    ASSERT_NE(from, std::string::npos) << out;
    EXPECT_TRUE(qel::test::contains_match(road(out, "list", from), "\n  \\S+ beta  (-|work/)  live_agent  ONLINE( - HARNESS ONLY)?\n"))
        << road(out, "list", from);
    EXPECT_NE(road(out, "json", from).find("\"alive\": true,"), std::string::npos) << road(out, "json", from);
    EXPECT_TRUE(qel::test::contains_match(road(out, "status", from), "\n  beta +live_agent +ready=true alive=true\n$"))
        << road(out, "status", from);
    EXPECT_EQ(road(out, "send", from), "SENT:beta\n");
  }
}

}  // namespace
