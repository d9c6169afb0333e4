// The daemon as a real process: `qel node run` on a temporary state home, pinged
// through its seed socket, its brain killed and respawned, stopped from the command
// line; `qel node start` through the launch ladder; the operator stop marker.
//
// Every process that carries the test's state home in its environment is killed in
// TearDown, whatever happened.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <expected>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "e2e/daemon/daemon_processes.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"
#include "platform/fd.hpp"
#include "platform/fs/flock.hpp"
#include "platform/proc/process.hpp"
#include "platform/result.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;
using qel::platform::Fd;

class DaemonE2E : public qel::e2e::ExportedHomeTest {
 protected:
  DaemonE2E() : ExportedHomeTest("qel-d") {}

  // Whatever the test left running is killed, never asked to stop.
  void TearDown() override {
    t_.sweep();
    qel::e2e::kill_and_reap(daemon_);
  }

  std::vector<std::string> removed_env() const override {
    return {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID",
            "QEL_API_TOKEN", "QEL_FORCE_LAUNCH_RUNG", "QEL_LAUNCH_RUNG_MARKER"};
  }

  std::vector<pid_t> processes_of_home() const { return t_.processes(); }

  // Runs a short qel command; its standard error is captured, every wait bounded.
  Ran run_qel(std::vector<std::string> args, std::chrono::seconds bound = 30s) const {
    Ran r = qel::e2e::run_child(options(std::move(args)), {}, bound);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }

  // `tune` changes the daemon's environment before it starts.
  void start_foreground_daemon(std::chrono::seconds bound = 10s,
                               const std::function<void(qel::platform::SpawnOptions&)>& tune = {}) {
    ASSERT_NO_FATAL_FAILURE(spawn_daemon(tune));
    ASSERT_TRUE(eventually([] { return qel::client::is_running(); }, bound)) << log();
  }

  // The brain of brain.ready: (pid, generation).
  std::optional<std::pair<pid_t, std::uint64_t>> ready() const {
    std::string text = slurp(home_ / "brain.ready");
    auto pid_at = text.find("\"pid\":");
    auto gen_at = text.find("\"generation\":");
    if (pid_at == std::string::npos || gen_at == std::string::npos) return std::nullopt;
    return std::pair<pid_t, std::uint64_t>{static_cast<pid_t>(std::stol(text.substr(pid_at + 6))),
                                          std::stoull(text.substr(gen_at + 13))};
  }

  static bool alive(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  static pid_t parent_of(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
  }
};


TEST_F(DaemonE2E, RunsSupervisesTheBrainAndStopsLeavingNothing) {
  start_foreground_daemon();
  ASSERT_TRUE(qel::client::seedmap::ping(qel::client::seed_socket_name()));

  EXPECT_EQ(slurp(home_ / "daemon.pid"), std::to_string(daemon_->pid()));

  ASSERT_TRUE(eventually([&] { return ready().has_value(); }, 10s)) << log();
  auto [brain, generation] = *ready();
  EXPECT_EQ(generation, 0u);
  EXPECT_TRUE(alive(brain));
  EXPECT_EQ(parent_of(brain), daemon_->pid());
  EXPECT_EQ(::getpgid(brain), brain) << "the brain leads its own process group";

  std::string text = log();
  EXPECT_NE(text.find("=== qel broker stderr — generation 0 — pid " + std::to_string(daemon_->pid()) + " ==="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("NET_BIND_FAIL: "), std::string::npos) << text;  // its network came up
  EXPECT_NE(text.find("=== qel brain stderr — generation 0 — pid " + std::to_string(brain) + " ==="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("BRAIN_UP: connected to broker " + qel::client::broker_socket_name()), std::string::npos)
      << text;
  EXPECT_EQ(text.find("BRAIN_IMAGE_UNRECORDED"), std::string::npos) << text;
  // With the network up the brain starts both of its consumers, and says so.
  EXPECT_TRUE(eventually([&] { return log().find("BRAIN_NET_CONSUMERS_UP: ") != std::string::npos; }, 30s)) << log();
  EXPECT_NE(log().find(" \u2014 dispatcher + peer pump started\n"), std::string::npos) << log();

  // A crashed brain comes back after the back-off, as the next generation.
  ASSERT_EQ(::kill(brain, SIGKILL), 0);
  ASSERT_TRUE(eventually(
      [&] {
        auto r = ready();
        return r && r->second == 1 && r->first != brain && alive(r->first);
      },
      20s))
      << log();
  text = log();
  EXPECT_NE(text.find("BRAIN_EXIT: brain child exited (signal: 9) — respawning"), std::string::npos) << text;
  EXPECT_NE(text.find("BRAIN_RESTART: supervised respawn in 4s"), std::string::npos) << text;
  EXPECT_NE(text.find("start-reason crash"), std::string::npos) << text;

  Ran already = run_qel({"node", "start"});
  EXPECT_EQ(already.code, 0);
  EXPECT_EQ(already.err, "DAEMON_ALREADY_RUNNING\n");

  Ran stop = run_qel({"node", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(fs::exists(home_ / "daemon-stop.inhibit"));

  auto exited = daemon_->wait();
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->success()) << "exit " << exited->code;
  EXPECT_TRUE(eventually([&] { return processes_of_home().empty(); }, 5s))
      << "left behind: " << processes_of_home().size();
  EXPECT_FALSE(qel::client::is_running());
}

TEST_F(DaemonE2E, StartLaunchesADetachedDaemonAndTheStopMarkerHoldsBackAutostart) {
  Ran none = run_qel({"node", "stop"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.err, "DAEMON_NOT_RUNNING (already stopped)\n");
  ASSERT_TRUE(fs::exists(home_ / "daemon-stop.inhibit"));
  EXPECT_TRUE(slurp(home_ / "daemon-stop.inhibit").starts_with("stopped_by_operator_at_epoch_secs="));

  // An automatic start respects the operator's stop.
  auto declined = qel::client::autostart_with([] {
    ADD_FAILURE() << "launched despite the stop marker";
    return qel::Result<void, qel::platform::IoError>{};
  });
  EXPECT_EQ(declined.kind, qel::client::AutostartOutcome::Kind::Declined);

  const std::string marker = (root_ / "rung").string();
  ::setenv("QEL_LAUNCH_RUNG_MARKER", marker.c_str(), 1);
  auto o = options({"node", "start"});
  o.env["QEL_LAUNCH_RUNG_MARKER"] = marker;
  // Started from inside a hosted session: the daemon must not inherit its identity.
  o.env["QEL_API_TOKEN"] = "secret-token";
  o.env["VUN_SESSION_ID"] = "s-1";
  o.env["QEL_ENDPOINT_ID"] = "ep";
  std::erase(o.env_remove, std::string("QEL_LAUNCH_RUNG_MARKER"));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd rd(p[0]), wr(p[1]);
  o.stderr_fd = wr.get();
  o.null_stdio = true;
  auto child = qel::platform::spawn(o);
  ASSERT_TRUE(child);
  wr.reset();
  std::string err;
  char buf[512];
  for (;;) {
    pollfd fd{rd.get(), POLLIN, 0};
    if (::poll(&fd, 1, 30000) <= 0) break;
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0u) << err;
  // How it was launched is a diagnostic (QEL_VERBOSE=1); the marker still names the rung.
  EXPECT_EQ(err.find("DAEMON_LAUNCH_VIA_"), std::string::npos) << err;
  EXPECT_EQ(err.find("ELEVATED_DAEMON"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("DAEMON_STARTED\n")) << err;
  EXPECT_EQ(slurp(marker), "BREAKAWAY");
  EXPECT_FALSE(fs::exists(home_ / "daemon-stop.inhibit")) << "an explicit start lifts the operator stop";
  EXPECT_TRUE(qel::client::is_running());

  // The detached daemon belongs to no terminal session of ours.
  std::string pid_text = slurp(home_ / "daemon.pid");
  ASSERT_FALSE(pid_text.empty());
  pid_t daemon_pid = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_NE(::getsid(daemon_pid), ::getsid(0));
  EXPECT_NE(parent_of(daemon_pid), ::getpid());
  std::string environ = slurp("/proc/" + std::to_string(daemon_pid) + "/environ");
  EXPECT_EQ(environ.find("QEL_API_TOKEN="), std::string::npos);
  EXPECT_EQ(environ.find("VUN_SESSION_ID="), std::string::npos);
  EXPECT_EQ(environ.find("QEL_ENDPOINT_ID="), std::string::npos);
  EXPECT_NE(environ.find("QEL_HOME=" + home_.string() + std::string(1, '\0')), std::string::npos);

  Ran stop = run_qel({"node", "stop"});
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(eventually([&] { return processes_of_home().empty(); }, 5s));
}

// A stop reports DAEMON_STOPPED only once the old process is gone with its sockets,
// so the very next start binds its broker: every round serves, none runs half.
// QEL_TEST_RESTART_ROUNDS sets the number of rounds (20 when unset; a round takes a
// fraction of a second).
TEST_F(DaemonE2E, StopThenStartRoundsEachServeASend) {
  int rounds = 20;
  if (const char* n = std::getenv("QEL_TEST_RESTART_ROUNDS")) rounds = std::max(1, std::atoi(n));
  const fs::path src = root_ / "stub";
  fs::create_directories(src);
  std::ofstream(src / "manifest.toml")
      << "[adapter]\nname = \"stub\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
         "[session.self]\ncommand = \"sleep 300\"\n";
  qel::e2e::register_adapter(home_, "stub", src);
  Ran created = run_qel({"endpoint", "create", "alpha", "--adapter", "stub"});
  ASSERT_EQ(created.code, 0) << created.err;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    Ran start = run_qel({"node", "start"});
    ASSERT_EQ(start.code, 0) << start.err;
    // Up in full, its brain on the broker: what a stop then has to take down.
    ASSERT_TRUE(eventually([&] { return ready().has_value(); }, 20s)) << log();
    // The broker answers: the status names the daemon's pid from its own reply.
    Ran status = qel::e2e::run_child(options({"node", "status"}), {std::nullopt, true, true}, 30s);
    ASSERT_EQ(status.out.rfind("daemon: running (pid ", 0), 0u) << status.out << log();
    Ran sent = qel::e2e::run_child(options({"send", "alpha", "--from", "ops"}),
                                   {"round " + std::to_string(i) + "\n", false, true}, 30s);
    ASSERT_EQ(sent.code, 0) << sent.err;
    const std::string pid = slurp(home_ / "daemon.pid");
    Ran stop = run_qel({"node", "stop", "--force"});
    ASSERT_EQ(stop.code, 0) << stop.err;
    ASSERT_EQ(stop.err, "DAEMON_STOPPED\n");
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(alive(static_cast<pid_t>(std::stol(pid)))) << "DAEMON_STOPPED while pid " << pid << " runs";
    EXPECT_FALSE(fs::exists(home_ / "brain.ready")) << "the stopped daemon's brain is not ready";
  }
  std::string text = log();
  EXPECT_EQ(text.find("BROKER_BIND_FAIL"), std::string::npos) << text;
}

// What an earlier run left is not this run's: its pump heartbeat and health are not
// shown as a stall of the pump that has not ticked yet.
TEST_F(DaemonE2E, AStartDoesNotShowTheLastRunsPumpAsStalled) {
  fs::create_directories(home_ / "identity");
  std::ofstream(home_ / "identity" / "pump-heartbeat.json") << "1000";
  std::ofstream(home_ / "identity" / "pump-health.json")
      << R"({"peers_total":2,"live_peers":0,"all_fail_since_ms":1000,"failing":{"a":"seedproof","b":"seedproof"}})";
  Ran start = run_qel({"node", "start"});
  ASSERT_EQ(start.code, 0) << start.err;
  Ran status = qel::e2e::run_child(options({"node", "status"}), {std::nullopt, true, true}, 30s);
  EXPECT_EQ(status.out.find("STALLED"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("DEGRADED"), std::string::npos) << status.out;
  EXPECT_EQ(run_qel({"node", "stop", "--force"}).err, "DAEMON_STOPPED\n");
}

// A node.key that cannot be used leaves the daemon without a network for this run:
// the status says so and why instead of promising a retry, and the endpoint list says
// that this node's own id is unknown.
TEST_F(DaemonE2E, ACorruptNodeKeyIsReportedWhereItMatters) {
  fs::create_directories(home_ / "identity");
  { std::ofstream(home_ / "identity" / "node.key") << "not a key"; }
  ::chmod((home_ / "identity" / "node.key").c_str(), 0600);
  Ran start = run_qel({"node", "start"});
  ASSERT_EQ(start.code, 0) << start.err;
  Ran status = qel::e2e::run_child(options({"node", "status"}), {std::nullopt, true, true}, 30s);
  EXPECT_NE(status.out.find("connection: no connection — node.key exists but is corrupt"), std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find("retrying"), std::string::npos) << status.out;
  Ran json = qel::e2e::run_child(options({"node", "status", "--json"}), {std::nullopt, true, true}, 30s);
  EXPECT_NE(json.out.find("\"node_key_error\": \"node.key exists but is corrupt"), std::string::npos) << json.out;
  Ran list = qel::e2e::run_child(options({"endpoint", "list"}), {std::nullopt, true, true}, 30s);
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.err.find("NODE_KEY_UNREADABLE: node.key exists but is corrupt"), std::string::npos) << list.err;
  EXPECT_EQ(slurp(home_ / "identity" / "node.key"), "not a key") << "the key is never replaced";
  EXPECT_EQ(run_qel({"node", "stop", "--force"}).err, "DAEMON_STOPPED\n");
}

// A start-up sweeps only the empty, old index.lock files a killed git left in the
// context store's seed; ref, packed-refs and worktree locks a live git may hold stay.
TEST_F(DaemonE2E, StartUpSweepsOnlyDeadIndexLocksOfTheSeed) {
  auto repo = home_ / "tracked" / ".seed.git";
  auto plant = [](const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    fs::last_write_time(p, fs::file_time_type::clock::now() - 10min);
  };
  const fs::path gone[] = {repo / "index.lock", repo / "worktrees" / "w1" / "index.lock"};
  const fs::path kept[] = {repo / "packed-refs.lock", repo / "refs" / "heads" / "main.lock",
                           repo / "worktrees" / "w1" / "locked", repo / "worktrees" / "w2" / "index.lock",
                           repo / "config.lock"};
  for (auto& p : gone) plant(p, "");
  for (auto& p : kept) plant(p, p.filename() == "index.lock" ? "staged" : "");
  plant(repo / "packed-refs.lock", "0123 refs/heads/main\n");

  start_foreground_daemon();
  std::string text = log();
  for (auto& p : gone) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_NE(text.find("STALE_LOCK_SWEPT:" + p.string() + "\n"), std::string::npos) << text;
  }
  for (auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  std::size_t lines = 0;
  for (auto at = text.find("STALE_LOCK_SWEPT:"); at != std::string::npos; at = text.find("STALE_LOCK_SWEPT:", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << text;

  Ran stop = run_qel({"node", "stop"});
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(eventually([&] { return processes_of_home().empty(); }, 5s));
}

TEST_F(DaemonE2E, BrainCommandWithoutABrokerEndsWithItsExitLine) {
  // Its standard error is the shared log from its first step on.
  Ran r = run_qel({"node", "brain", "--generation", "7", "--start-reason", "Crash"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  std::string text = log();
  auto banner = text.find("=== qel brain stderr — generation 7 — pid ");
  ASSERT_NE(banner, std::string::npos) << text;
  EXPECT_NE(text.find("BRAIN_EXIT: ", banner), std::string::npos) << text;
}

TEST_F(DaemonE2E, ASecondDaemonOnTheSameHomeGivesUpAndLeavesThePidFile) {
  start_foreground_daemon();
  ASSERT_TRUE(eventually([&] { return ready().has_value(); }, 10s)) << log();
  const std::string pid_before = slurp(home_ / "daemon.pid");
  const std::size_t before = processes_of_home().size();

  Ran second = run_qel({"node", "run"});
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(second.err.starts_with("DAEMON_EXIT: a daemon already serves the state home " + home_.string() +
                                     " (pid " + pid_before + ", sockets in " + (run_ / "qel-core").string() + ")"))
      << second.err;
  EXPECT_EQ(log().find("BROKER_BIND_FAIL: "), std::string::npos) << "the second one bound nothing";
  EXPECT_EQ(slurp(home_ / "daemon.pid"), pid_before);
  EXPECT_TRUE(qel::client::is_running());
  EXPECT_TRUE(eventually([&] { return processes_of_home().size() == before; }, 5s))
      << "the second daemon's brain is gone with it";
}

// How a command of the same user reaches the home from elsewhere: another runtime
// directory, or none at all (a cron job, su).
struct Elsewhere {
  const char* name;
  bool with_dir;
};
constexpr Elsewhere kElsewhere[] = {{"another runtime directory", true}, {"no runtime directory", false}};

class OneDaemonE2E : public DaemonE2E {
 protected:
  qel::platform::SpawnOptions elsewhere(std::vector<std::string> args, const Elsewhere& from) const {
    auto o = options(std::move(args));
    if (from.with_dir) {
      o.env["XDG_RUNTIME_DIR"] = other_run().string();
    } else {
      o.env.erase("XDG_RUNTIME_DIR");
      o.env_remove.push_back("XDG_RUNTIME_DIR");
    }
    return o;
  }
  Ran run_from(const Elsewhere& from, std::vector<std::string> args, std::optional<std::string> input = {}) const {
    Ran r = qel::e2e::run_child(elsewhere(std::move(args), from), {std::move(input), true, true}, 60s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }
  fs::path other_run() const {
    auto d = root_ / "run2";
    fs::create_directories(d);
    ::chmod(d.c_str(), 0700);
    return d;
  }
  std::vector<pid_t> daemons() const { return qel::e2e::daemons_of(processes_of_home()); }
};

// A daemon started with one runtime directory serves the home for every command of
// its user: found by the status, not doubled by a start, an automatic start or a
// second run, and stopped from there.
TEST_F(OneDaemonE2E, ADaemonIsFoundFromAnyRuntimeDirectoryAndNeverDoubled) {
  start_foreground_daemon();
  ASSERT_TRUE(eventually([&] { return ready().has_value(); }, 20s)) << log();
  const pid_t pid = daemon_->pid();
  for (const auto& from : kElsewhere) {
    SCOPED_TRACE(from.name);
    Ran status = run_from(from, {"node", "status"});
    EXPECT_TRUE(status.out.starts_with("daemon: running (pid " + std::to_string(pid) + ")\n")) << status.out;
    Ran start = run_from(from, {"node", "start"});
    EXPECT_EQ(start.code, 0);
    EXPECT_EQ(start.err, "DAEMON_ALREADY_RUNNING\n");
    // A send starts a daemon where it finds none.
    Ran sent = run_from(from, {"send", "beta", "--from", "ops"}, "hello\n");
    EXPECT_EQ(sent.err.find("DAEMON_AUTOSTART"), std::string::npos) << sent.err;
    Ran second = run_from(from, {"node", "run"});
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(second.err.starts_with("DAEMON_EXIT: a daemon already serves the state home")) << second.err;
    EXPECT_EQ(daemons(), std::vector<pid_t>{pid});
  }
  Ran stop = run_from(kElsewhere[1], {"node", "stop", "--force"});
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
  auto st = daemon_->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_FALSE(fs::exists(home_ / "daemon.sockets")) << "a stopped daemon leaves no record of where it was";
}

// A daemon that is starting holds the home before it binds or writes anything: one
// more run ends at once and leaves the home as it was.
TEST_F(OneDaemonE2E, ARunRefusesAHomeWhoseLockIsHeld) {
  auto held = qel::platform::FileLock::try_acquire(home_ / "daemon.lock", qel::platform::FileLock::Mode::Exclusive);
  ASSERT_TRUE(held);
  Ran refused = run_qel({"node", "run"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(log().find("DAEMON_EXIT: a daemon already serves the state home " + home_.string()), std::string::npos)
      << log();
  for (const char* written : {"daemon.pid", "daemon.sockets", "brain.ready"})
    EXPECT_FALSE(fs::exists(home_ / written)) << written;
  EXPECT_FALSE(fs::exists(run_ / "qel-core" / qel::client::seed_socket_name()));
  EXPECT_TRUE(eventually([&] { return daemons().empty(); }, 10s));
  held->release();
  Ran start = run_qel({"node", "start"});
  EXPECT_EQ(start.err, "DAEMON_STARTED\n");
  EXPECT_EQ(run_qel({"node", "stop", "--force"}).err, "DAEMON_STOPPED\n");
}

// A daemon killed a moment ago may hold the home's lock while its last threads end,
// answering nobody: a start then waits for the lock to be let go and serves the home,
// one daemon as ever.
TEST_F(OneDaemonE2E, AStartWaitsForALockWhoseHolderAnswersNothing) {
  auto held = qel::platform::FileLock::try_acquire(home_ / "daemon.lock", qel::platform::FileLock::Mode::Exclusive);
  ASSERT_TRUE(held);
  Ran start;
  std::thread starter([&] { start = run_qel({"node", "start"}); });
  const bool waiting = eventually([&] { return log().find("DAEMON_CLAIM_WAIT: ") != std::string::npos; }, 30s);
  held->release();
  starter.join();
  ASSERT_TRUE(waiting) << log();
  EXPECT_EQ(start.err, "DAEMON_STARTED\n") << log();
  EXPECT_EQ(daemons().size(), 1u);
  EXPECT_EQ(run_qel({"node", "stop", "--force"}).err, "DAEMON_STOPPED\n");
}

// A daemon killed without its clean-up leaves its pid, its record and its socket files;
// none of them holds back a start, from its runtime directory or another.
TEST_F(OneDaemonE2E, AKilledDaemonDoesNotHoldBackTheNextStart) {
  for (const auto& from : kElsewhere) {
    SCOPED_TRACE(from.name);
    ASSERT_NO_FATAL_FAILURE(start_foreground_daemon(20s));
    const pid_t killed = daemon_->pid();
    EXPECT_EQ(slurp(home_ / "daemon.sockets"), (run_ / "qel-core").string() + "\n");
    qel::e2e::kill_and_reap(daemon_);
    daemon_.reset();
    ASSERT_TRUE(eventually([&] { return daemons().empty(); }, 10s));
    EXPECT_TRUE(fs::exists(home_ / "daemon.sockets")) << "left by the killed daemon";
    ASSERT_EQ(slurp(home_ / "daemon.pid"), std::to_string(killed));

    Ran status = run_from(from, {"node", "status"});
    EXPECT_TRUE(status.out.starts_with("daemon: not running\n")) << status.out;
    Ran start = run_from(from, {"node", "start"});
    EXPECT_EQ(start.code, 0);
    EXPECT_EQ(start.err, "DAEMON_STARTED\n");
    auto now = daemons();
    ASSERT_EQ(now.size(), 1u);
    // The runtime directory the test runs in finds the new one.
    Ran again = run_qel({"node", "start"});
    EXPECT_EQ(again.err, "DAEMON_ALREADY_RUNNING\n");
    Ran mine = qel::e2e::run_child(options({"node", "status"}), {std::nullopt, true, true}, 30s);
    EXPECT_TRUE(mine.out.starts_with("daemon: running (pid " + std::to_string(now[0]) + ")\n")) << mine.out;
    EXPECT_EQ(run_qel({"node", "stop", "--force"}).err, "DAEMON_STOPPED\n");
    ASSERT_TRUE(eventually([&] { return daemons().empty(); }, 10s));
    t_.sweep();
  }
}

// Two starts at once, each with its own runtime directory, start one daemon: the
// second finds the first one's.
TEST_F(OneDaemonE2E, ConcurrentStartsFromTwoRuntimeDirectoriesStartOneDaemon) {
  auto spawn_start = [&](bool own_dir, int err_fd) {
    auto o = own_dir ? options({"node", "start"}) : elsewhere({"node", "start"}, kElsewhere[0]);
    o.null_stdio = true;
    o.stderr_fd = err_fd;
    return qel::platform::spawn(o);
  };
  std::vector<std::string> said;
  {
    std::FILE* a = std::tmpfile();
    std::FILE* b = std::tmpfile();
    ASSERT_TRUE(a && b);
    auto first = spawn_start(true, ::fileno(a));
    auto second = spawn_start(false, ::fileno(b));
    ASSERT_TRUE(first && second);
    auto s1 = first->wait();
    auto s2 = second->wait();
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->code, 0u);
    EXPECT_EQ(s2->code, 0u);
    for (std::FILE* f : {a, b}) {
      std::rewind(f);
      std::string text;
      char buf[512];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      said.push_back(text);
      std::fclose(f);
    }
  }
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"DAEMON_ALREADY_RUNNING\n", "DAEMON_STARTED\n"}));
  EXPECT_TRUE(eventually([&] { return daemons().size() == 1; }, 10s)) << daemons().size() << " daemons";
  EXPECT_EQ(run_qel({"node", "stop", "--force"}).err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(eventually([&] { return daemons().empty(); }, 10s));
}

TEST_F(DaemonE2E, ForegroundRunRefusesAnElevatedShellThatCanDropElevation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto o = options({"node", "run"});
  o.env["SUDO_UID"] = "65534";
  o.env["SUDO_GID"] = "65534";
  std::erase(o.env_remove, std::string("SUDO_UID"));
  std::erase(o.env_remove, std::string("SUDO_GID"));
  o.null_stdio = true;
  auto child = qel::platform::spawn(o);
  ASSERT_TRUE(child);
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 2u);
  EXPECT_NE(log().find("DAEMON_RUN_ELEVATED: `daemon run` is foreground; from an elevated shell it would respawn in "
                       "the background — use `qel node start` for a background daemon, or run from an unelevated "
                       "shell\n"),
            std::string::npos)
      << log();
  EXPECT_FALSE(qel::client::is_running());
}

// The value of `name` in the environment `pid` was started with.
std::optional<std::string> started_with(pid_t pid, const std::string& name) {
  std::string all = slurp("/proc/" + std::to_string(pid) + "/environ");
  std::istringstream in(all);
  std::string kv;
  while (std::getline(in, kv, '\0'))
    if (kv.starts_with(name + "=")) return kv.substr(name.size() + 1);
  return std::nullopt;
}

// The daemon, its brain and what they start, a hosted shell here, run with the C
// library's tunables the daemon was given, none or the user's own.
TEST_F(DaemonE2E, DaemonBrainAndTheirChildrenRunWithTheTunablesTheDaemonWasGiven) {
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional<std::string>("glibc.malloc.check=0")}) {
    SCOPED_TRACE(given.value_or("(none)"));
    fs::remove(home_ / "brain.ready");
    ASSERT_NO_FATAL_FAILURE(start_foreground_daemon(20s, [&](qel::platform::SpawnOptions& o) {
      if (given)
        o.env["GLIBC_TUNABLES"] = *given;
      else
        o.env_remove.push_back("GLIBC_TUNABLES");
    }));
    ASSERT_TRUE(eventually([&] { return ready().has_value() && alive(ready()->first); }, 20s)) << log();
    const pid_t brain = ready()->first;
    EXPECT_EQ(slurp(home_ / "daemon.pid"), std::to_string(daemon_->pid())) << "the daemon kept its process";
    auto daemon_env = started_with(daemon_->pid(), "GLIBC_TUNABLES");
    auto brain_env = started_with(brain, "GLIBC_TUNABLES");
    EXPECT_EQ(daemon_env, given);
    EXPECT_EQ(brain_env, given);
    qel::e2e::harness_adapter(t_, "envsh", "env > \"$1/env-$QEL_AGENT_ID\"\nexec /bin/sh -i\n", false);
    const std::string id = given ? "withown" : "plain";
    ASSERT_EQ(run_qel({"endpoint", "create", id}).code, 0);
    ASSERT_EQ(run_qel({"endpoint", "start", id}).code, 0);
    const fs::path env_file = root_ / "src" / "envsh" / ("env-" + id);
    ASSERT_TRUE(eventually([&] { return slurp(env_file).find("QEL_AGENT_ID=") != std::string::npos; }, 20s)) << log();
    const std::string shell_env = slurp(env_file);
    if (given)
      EXPECT_NE(shell_env.find("GLIBC_TUNABLES=" + *given + "\n"), std::string::npos) << shell_env;
    else
      EXPECT_EQ(shell_env.find("GLIBC_TUNABLES="), std::string::npos) << shell_env;
    ASSERT_EQ(run_qel({"node", "stop", "--force"}).code, 0);
    ASSERT_TRUE(eventually([&] { return !alive(daemon_->pid()); }, 20s));
    qel::e2e::kill_and_reap(daemon_);
    daemon_.reset();
    t_.sweep();
  }
}

}  // namespace
