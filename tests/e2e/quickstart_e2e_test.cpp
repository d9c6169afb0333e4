// The README's quick start as a new user runs it, on a fresh temporary state home with
// the stand-in harness registered: create, start, list, suspend, wake, stop, resume,
// start, auto-start, whoami and ready in a session, node status, stop and start, with
// the refusals a user meets on the way. A refusal changes nothing on disk. Every
// process that carries the test's state home is killed in TearDown.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "support/regex.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

// A member of a record as it stands.
const auto field = qel::e2e::record_field;

class QuickStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    fs::create_directories(work_);
    // The stand-in harness, registered as the README shows.
    auto added = qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
    ASSERT_EQ(added.code, 0) << added.err;
  }

  void TearDown() override { t_.sweep(); }

  // The qel command line in the test's environment: its state home, `qel` on PATH
  // (the hosted harness calls it), no session identity unless `extra` sets one.
  std::string env_prefix(const std::map<std::string, std::string>& extra) const {
    auto set = t_.env();
    set["NO_COLOR"] = "1";
    const char* path = ::getenv("PATH");
    set["PATH"] = fs::path(QEL_BINARY).parent_path().string() + ":" + (path ? path : "");
    for (const auto& [k, v] : extra) set[k] = v;
    return "cd '" + work_.string() + "' && " + qel::e2e::env_prefix(qel::e2e::session_vars(), set);
  }

  // One qel command with both streams captured, bounded by `timeout`. The arguments
  // are the test's own fixed words, quoted for the shell.
  Ran qel(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) const {
    return qel::e2e::shell_run(env_prefix(extra), args, root_, std::nullopt, "qel");
  }

  // Every file under `dir` with its contents: what "nothing changed" compares. SQLite's
  // own -wal and -shm files come and go while a live listener reads its spool, so they
  // are not part of it.
  std::string snapshot(const fs::path& dir) const {
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      // SQLite's side files come and go with any reader's or writer's transaction.
      if (name.ends_with(".db-wal") || name.ends_with(".db-shm") || name.ends_with(".db-journal")) continue;
      out += it->path().lexically_relative(dir).string() + "\n";
      if (it->is_regular_file()) out += std::to_string(std::hash<std::string>{}(slurp(it->path()))) + "\n";
    }
    return out;
  }

  std::string info() const { return slurp(home_ / "vunery/alpha/info.json"); }
  std::string sessions_log() const { return slurp(home_ / "vunery/alpha/sessions.log"); }

  // The harness has reported its session and its listener holds the perch.
  bool bound(const std::string& session, const std::string& not_pid = "") const {
    auto rec = info();
    return field(rec, "session_id") == session && field(rec, "pid_role") == "relay" && field(rec, "pid") != not_pid &&
           fs::exists(home_ / "vunery/alpha/ready");
  }

  qel::e2e::TempHome t_{"qel-qs"};
  const fs::path &root_ = t_.root, &home_ = t_.home, &run_ = t_.run;
  const fs::path work_ = root_ / "work";
};

// A fresh home: the views write nothing, and every refusal leaves the home as it was.
TEST_F(QuickStart, ViewsAndRefusalsChangeNothing) {
  const std::string fresh = snapshot(home_);
  auto status = qel({"node", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out,
            "daemon: not running\nmanaged-by: manual (no registered service)\n"
            "subnets: (none — this node is standalone)\nlocal endpoints: (none)\n");
  auto listed = qel({"endpoint", "list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "This node: this node\n  (no local perches)\n  Total: 0\n");
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(qel({"--json", "endpoint", "list"}).out,
            "{\n  \"self\": null,\n  \"subnets\": [],\n  \"local\": [],\n  \"unlisted\": []\n}\n");
  EXPECT_EQ(qel({"whoami"}).err, "NO_PERCH: this session owns no endpoint on this node\n");
  EXPECT_EQ(snapshot(home_), fresh);

  ASSERT_EQ(qel({"endpoint", "create", "alpha"}).code, 0);
  const std::string created = snapshot(home_);
  struct Refusal {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"endpoint", "create", "alpha"},
       2,
       "ENDPOINT_EXISTS:alpha: create MINTS a new endpoint and this one already exists — start a new session on it "
       "with qel endpoint start alpha, or go to it with qel go alpha\n"},
      {{"endpoint", "create", "bad:id"},
       2,
       "INVALID_ID:bad:id: endpoint id has a disallowed character ':' at position 3 (allowed: A-Z a-z 0-9 - _ and "
       "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)\n"},
      {{"endpoint", "create", "engine-room"},
       2,
       "ENDPOINT_CREATE_RESERVED_ID:engine-room: 'engine-room' is reserved for this node's engine room and is never "
       "brought up by hand — bring it up with `qel rc engine-room`, which asks for a member or admin code for its "
       "anchor subnet. Nothing was created.\n"},
      {{"endpoint", "start", "ghost"},
       2,
       "NO_SUCH_ENDPOINT:ghost: endpoint start works on an endpoint that already exists — mint this one with qel "
       "endpoint create ghost, or check the spelling with qel endpoint list\n"},
      {{"endpoint", "resume", "alpha"},
       2,
       "NO_SESSION_TO_RESUME:alpha: this endpoint has never recorded a session — start its first one with qel "
       "endpoint start alpha\n"},
      {{"endpoint", "stop", "ghost"},
       1,
       "NO_SUCH_ENDPOINT:ghost: nothing by that id exists on this node — no ready marker, no perch record, no "
       "registered address, no broker session row. Nothing was stopped.\n"},
      {{"endpoint", "auto-start", "ghost"},
       2,
       "NO_SUCH_ENDPOINT:ghost: endpoint auto-start works on an endpoint that already exists — mint this one with qel "
       "endpoint create ghost, or check the spelling with qel endpoint list\n"},
      {{"endpoint", "list", "--subnet", "lab"}, 2, "NO_SUCH_SUBNET:lab\n"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args[1] + " " + r.args[2]);
    auto ran = qel(r.args);
    EXPECT_EQ(ran.code, r.code);
    EXPECT_EQ(ran.err, r.err);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(snapshot(home_), created);
  }
}

TEST_F(QuickStart, HarnessEndpointLifecycle) {
  auto created = qel({"endpoint", "create", "alpha"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.err,
            "ENDPOINT_CREATED:alpha adapter=standin (bring it up with qel endpoint start alpha, or go straight to it with "
            "qel go alpha)\n");
  EXPECT_EQ(field(info(), "status"), "unbound");
  EXPECT_EQ(field(info(), "cwd"), work_.string());

  // The first start brings the daemon up; the harness then reports a session of its own.
  auto started = qel({"endpoint", "start", "alpha"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_TRUE(qel::test::contains_match(
      started.err, "ENDPOINT_RUN:alpha adapter=standin session=[0-9a-f]{64} pid=[0-9]+\n"
                   "ENDPOINT_RUN_STARTED:alpha \\(attach with qel rc alpha\\)\n$"))
      << started.err;
  ASSERT_TRUE(eventually([&] { return field(info(), "session_id").rfind("standin-", 0) == 0; })) << info();
  const std::string session = field(info(), "session_id");
  ASSERT_TRUE(eventually([&] { return bound(session); })) << info();
  EXPECT_NE(sessions_log().find("\"session_id\":\"" + session + "\""), std::string::npos) << sessions_log();

  auto listed = qel({"endpoint", "list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_TRUE(qel::test::contains_match(listed.out, "^This node: [^\n]+\n  \u25a2 alpha  (-|work/)  live_agent  ONLINE - "
                                                    "HARNESS ONLY\n  Total: 1\n$"))
      << listed.out;
  EXPECT_EQ(qel({"endpoint"}).out, listed.out);
  auto json = qel({"--json", "endpoint", "list"});
  EXPECT_NE(json.out.find("\"local\": [\n    {\n      \"id\": \"alpha\",\n      \"state\": \"live_agent\""),
            std::string::npos)
      << json.out;

  auto running = qel({"node", "status"});
  EXPECT_TRUE(qel::test::contains_match(running.out, "^daemon: running \\(pid [0-9]+\\)\n")) << running.out;
  EXPECT_TRUE(qel::test::contains_match(running.out,
                                        "local endpoints:\n  alpha {24}live_agent {5}ready=true alive=true\n$"))
      << running.out;

  // A second session for a live endpoint is refused, and the endpoint is left alone.
  // The session's listener sets up its spool in its own time (its first drain makes
  // spool.db): compare once it has, from a state that has stopped changing.
  ASSERT_TRUE(eventually([&] { return fs::exists(home_ / "vunery/alpha/spool.db"); }));
  std::string before_conflict;
  ASSERT_TRUE(eventually([&] {
    auto first = snapshot(home_ / "vunery");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    before_conflict = snapshot(home_ / "vunery");
    return first == before_conflict;
  }));
  auto conflict = qel({"endpoint", "start", "alpha"});
  EXPECT_EQ(conflict.code, 1);
  EXPECT_EQ(conflict.err,
            "ENDPOINT_CREATE_CONFLICT:alpha: a live session already exists — no session was created (attach with qel "
            "rc alpha, or stop it first with qel endpoint stop alpha)\n");
  EXPECT_EQ(snapshot(home_ / "vunery"), before_conflict);

  // Inside the session the agent learns which endpoint it is.
  auto who = qel({"whoami"}, {{"VUN_SESSION_ID", session}});
  EXPECT_EQ(who.code, 0);
  EXPECT_TRUE(
      qel::test::contains_match(who.out, "^SELF: alpha  live_agent  ready=true alive=true  \\(self @ [^\n]+\\)\n$"))
      << who.out;
  EXPECT_EQ(qel({"--json", "whoami"}, {{"VUN_SESSION_ID", session}}).out,
            "{\n  \"id\": \"alpha\",\n  \"state\": \"live_agent\",\n  \"ready\": true,\n  \"alive\": true,\n  "
            "\"unbound\": false\n}\n");

  auto suspended = qel({"endpoint", "suspend", "alpha"});
  EXPECT_EQ(suspended.code, 0);
  EXPECT_EQ(suspended.err, "SUSPENDED:alpha (active -> suspended)\n");
  EXPECT_EQ(qel({"endpoint", "suspend", "alpha"}).err, "NO_EDGE:alpha (already in the target state)\n");
  auto woke = qel({"endpoint", "wake", "alpha"});
  EXPECT_EQ(woke.code, 0);
  EXPECT_EQ(woke.err, "WOKE:alpha (suspended -> active)\n");

  // Stop tears the session down and stamps the endpoint down.
  auto stopped = qel({"endpoint", "stop", "alpha"});
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.err, "STOPPED:alpha (address unregistered)\n");
  EXPECT_EQ(field(info(), "status"), "offline");
  EXPECT_FALSE(fs::exists(home_ / "vunery/alpha/ready"));
  auto listed_after = qel({"endpoint", "list"});
  // The project column is the project index's, filled in once the brain's watcher has
  // seen the endpoint.
  EXPECT_TRUE(qel::test::contains_match(listed_after.out, "  \u25a2 alpha  (-|work/)  live_agent  OFFLINE\n  Total: 1\n"))
      << listed_after.out;

  // Resume relaunches the harness on the session it recorded.
  const std::string old_pid = field(info(), "pid");
  auto resumed = qel({"endpoint", "resume", "alpha"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_TRUE(qel::test::contains_match(
      resumed.err, "ENDPOINT_RUN:alpha adapter=standin session=" + session +
                       " pid=[0-9]+\nENDPOINT_RUN_STARTED:alpha \\(attach with qel rc alpha\\)\n$"))
      << resumed.err;
  ASSERT_TRUE(eventually([&] { return bound(session, old_pid); })) << info();
  const std::string log = sessions_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  auto again = qel({"endpoint", "resume", "alpha"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err,
            "ENDPOINT_ALREADY_LIVE:alpha (a live session is already running; attach with qel rc alpha — not spawning a "
            "duplicate)\n");

  // After a stop, start begins a fresh session, and resume then takes that one.
  ASSERT_EQ(qel({"endpoint", "stop", "alpha"}).code, 0);
  ASSERT_EQ(qel({"endpoint", "start", "alpha"}).code, 0);
  ASSERT_TRUE(eventually([&] {
    auto s = field(info(), "session_id");
    return s != session && bound(s);
  })) << info();
  const std::string second = field(info(), "session_id");
  EXPECT_NE(sessions_log().find("\"session_id\":\"" + second + "\""), std::string::npos) << sessions_log();
  // The stop left it suspended; the fresh session is awake again.
  EXPECT_EQ(field(info(), "rest_state"), "active") << info();
  ASSERT_EQ(qel({"endpoint", "stop", "alpha"}).code, 0);
  auto resumed_second = qel({"endpoint", "resume", "alpha"});
  EXPECT_NE(resumed_second.err.find("session=" + second + " "), std::string::npos) << resumed_second.err;
  ASSERT_TRUE(eventually([&] { return bound(second); })) << info();

  auto saved = qel({"endpoint", "auto-start", "alpha"});
  EXPECT_EQ(saved.code, 0);
  EXPECT_EQ(saved.err, "ENDPOINT_AUTOSTART_SAVED:alpha adapter=standin\n");
  EXPECT_EQ(qel({"endpoint", "auto-start", "alpha"}).err,
            "ENDPOINT_AUTOSTART_SAVED:alpha adapter=standin (replaced prior entry)\n");

  // An agent that keeps a background task of its own takes its messages with ready: one
  // drain and receive cycle (--once) shows what was sent while it was away. (What is
  // sent after it is up reaches it only within its short receive cycle, so a send
  // started after it would race it.)
  ASSERT_EQ(qel({"endpoint", "create", "beta"}).code, 0);
  std::string send_cmd = env_prefix({}) + " sh -c 'echo hello beta | qel send beta' >'" +
                         (root_ / "send.err").string() + "' 2>&1";
  ASSERT_EQ(std::system(send_cmd.c_str()), 0) << slurp(root_ / "send.err");
  EXPECT_TRUE(slurp(root_ / "send.err").starts_with("QUEUED:beta")) << slurp(root_ / "send.err");
  auto ready = qel({"ready", "beta", "--once"}, {{"VUN_SESSION_ID", "beta-session"}});
  EXPECT_EQ(ready.code, 0) << ready.err;
  EXPECT_EQ(ready.err, "READY:beta\n");
  EXPECT_TRUE(qel::test::contains_match(ready.out, "^<EVENT type=\"msg\" from=\"[^\"]+\"[^>]*>hello beta</EVENT>\n$"))
      << ready.out;

  // The daemon will not stop under a live session without --force.
  auto refused = qel({"node", "stop"});
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.err.rfind("DAEMON_STOP_REFUSED: the daemon is hosting 1 live session(s) that stopping would kill: "
                              "alpha. ",
                              0),
            0u)
      << refused.err;
  EXPECT_FALSE(fs::exists(home_ / "daemon-stop.inhibit"));
  auto node_stop = qel({"node", "stop", "--force"});
  EXPECT_EQ(node_stop.code, 0) << node_stop.err;
  EXPECT_EQ(node_stop.err, "DAEMON_STOPPED\n");
  Ran after;
  EXPECT_TRUE(eventually([&] {
    after = qel({"node", "status"});
    return after.out.rfind("daemon: not running\n", 0) == 0;
  })) << after.out;

  EXPECT_TRUE(fs::exists(home_ / "daemon-stop.inhibit"));

  // The next start lifts the operator stop and replays the startup default.
  auto node_start = qel({"node", "start"});
  EXPECT_EQ(node_start.code, 0) << node_start.err;
  EXPECT_NE(node_start.err.find("DAEMON_STARTED\n"), std::string::npos) << node_start.err;
  EXPECT_FALSE(fs::exists(home_ / "daemon-stop.inhibit"));
  EXPECT_EQ(qel({"node", "start"}).err, "DAEMON_ALREADY_RUNNING\n");
  ASSERT_TRUE(eventually([&] {
    auto s = field(info(), "session_id");
    return s != second && bound(s);
  })) << info();
  EXPECT_EQ(qel({"endpoint", "auto-start", "alpha", "--off"}).err, "ENDPOINT_AUTOSTART_CLEARED:alpha\n");
  EXPECT_EQ(qel({"endpoint", "auto-start", "alpha", "--off"}).err,
            "ENDPOINT_AUTOSTART_NOT_SET:alpha: nothing to clear\n");
  EXPECT_EQ(qel({"node", "stop", "--force"}).err, "DAEMON_STOPPED\n");
}

}  // namespace
