/*
 * Runs the brain supervisor against small shell scripts and checks the files it works with: the
 * standard-error log, the ready marker and the notices about updates. In the supervisor tests,
 * supervise runs on its own thread and is steered by two shared flags and by hooks that play the
 * state of an update. The scripts leave their arguments in a file, and the test polls that file or
 * a value set by a hook. It then sets the stop flag and joins, which must happen before the locals
 * captured by the hooks go away.
 */
#include "daemon/node/brain_proc.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "client/notif/notif_update.hpp"
#include "daemon/broker/brain_image.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qel::test::slurp;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(StartReason, OnlyExactTextsCount) {
  EXPECT_EQ(start_reason_from_text("crash"), StartReason::Crash);
  EXPECT_EQ(start_reason_from_text("update"), StartReason::Update);
  // The match is exact, including case; any other text, empty included, falls back to Cold.
  for (auto* t : {"cold", "Crash", "", "bogus"}) EXPECT_EQ(start_reason_from_text(t), StartReason::Cold) << t;
}

TEST(StderrLog, RotationKeepsOneOldFile) {
  qel::test::TempHome home;
  fs::path dir = home.path() / "logs";
  fs::create_directories(dir);
  std::ofstream(dir / "daemon.stderr.log") << "current";
  std::ofstream(dir / "daemon.stderr.log.1") << "older";
  // With 2, the live log replaces "older" as .1. With 3 below, .1 first moves to .2 and the live
  // log then becomes .1, so the number counts the live log too.
  stderr_log::rotate(dir, 2);
  EXPECT_FALSE(fs::exists(dir / "daemon.stderr.log"));
  EXPECT_EQ(slurp(dir / "daemon.stderr.log.1"), "current");
  std::ofstream(dir / "daemon.stderr.log") << "a";
  stderr_log::rotate(dir, 3);
  EXPECT_EQ(slurp(dir / "daemon.stderr.log.2"), "current");
  EXPECT_EQ(slurp(dir / "daemon.stderr.log.1"), "a");
}

// persist() takes over standard error, so each case runs in a child process.
TEST(StderrLog, PersistWritesTheBannerAndRotatesAtFiveMebibytes) {
  qel::test::TempHome home;
  // Returns the child's exit status, or -1 if a signal ended it; 2 means persist failed. The child
  // writes to descriptor 2 directly, which shows that the descriptor itself was redirected. It
  // leaves by _exit so that it neither flushes buffers copied from the parent nor runs the test
  // program's exit handlers.
  auto run_child = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto p = stderr_log::persist("broker", 3);
      if (!p) ::_exit(2);
      static const char line[] = "LINE: after\n";
      (void)!::write(2, line, sizeof line - 1);
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  fs::path log = home.path() / "logs" / "daemon.stderr.log";
  ASSERT_EQ(run_child(), 0);
  std::string text = slurp(log);
  EXPECT_TRUE(text.starts_with("=== qel broker stderr — generation 3 — pid ")) << text;
  EXPECT_TRUE(text.ends_with(" ===\nLINE: after\n")) << text;

  // One byte under the limit keeps the log, exactly the limit rotates it. The old .1 is removed
  // first so that its presence speaks for this pass alone, and resize_file sets the size without
  // writing megabytes.
  for (std::uint64_t size : {stderr_log::rotate_at_bytes - 1, stderr_log::rotate_at_bytes}) {
    fs::remove(log.string() + ".1");
    fs::resize_file(log, size);
    ASSERT_EQ(run_child(), 0);
    EXPECT_EQ(fs::exists(log.string() + ".1"), size == stderr_log::rotate_at_bytes) << size;
  }
}

// A stand-in brain: a script that records its arguments and then does what the test
// says.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = home_.path() / "brain.sh";
    calls_ = home_.path() / "calls";
  }
  // Each start appends one line, so the number of lines is the number of starts and line i belongs
  // to generation i. The stream is a temporary and closes at the end of its statement; a script
  // still open for writing could not be executed.
  void write_script(const std::string& body) {
    std::ofstream(script_) << "#!/bin/sh\necho \"$@\" >> " << calls_.string() << "\n" << body << "\n";
    fs::permissions(script_, fs::perms::owner_all);
  }
  // Times and hooks are copied into the thread because the arguments end when this returns. The
  // thread also uses the fixture, so each test must set stop_ and join before it ends.
  std::thread run(brain::SupervisorTimes times, brain::SupervisorHooks hooks = {}) {
    return std::thread([this, times, hooks] {
      brain::supervise(stop_, restart_, hooks, script_.string(), brain_job_create_with(false), times);
    });
  }
  bool wait_calls(std::size_t n, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (lines_of(calls_).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  qel::test::TempHome home_;
  fs::path script_, calls_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> restart_ = std::make_shared<std::atomic<bool>>(false);
};

// Short waits keep the tests fast. The healthy_run of 60 s is longer than any script here lives,
// the longest sleeping 30 s, and trial_timeout bounds the wait for a candidate that never becomes
// ready.
brain::SupervisorTimes quick() {
  brain::SupervisorTimes t;
  t.backoff_base = 10ms;
  t.backoff_cap = 40ms;
  t.healthy_run = 60s;
  t.trial_timeout = 2s;
  t.poll = 10ms;
  t.idle = 10ms;
  return t;
}

TEST_F(Supervisor, RespawnsACrashingBrainWithTheNextGeneration) {
  write_script("exit 3");
  auto t = run(quick());
  ASSERT_TRUE(wait_calls(4, 5s));
  stop_->store(true);
  t.join();
  auto calls = lines_of(calls_);
  EXPECT_EQ(calls[0], "daemon brain --generation 0 --start-reason cold");
  EXPECT_EQ(calls[1], "daemon brain --generation 1 --start-reason crash");
  EXPECT_EQ(calls[3], "daemon brain --generation 3 --start-reason crash");
  // Four starts used generations 0 to 3, so the next is at least 4; it may be higher if another
  // start slipped in before the stop.
  EXPECT_GE(current_brain_generation().load(), 4u);
}

TEST_F(Supervisor, APlannedRestartStartsTheNextBrainAtOnceForAnUpdate) {
  // exec makes the sleep take over the shell's process, so ending that process leaves no stray
  // sleep behind.
  write_script("exec sleep 30");
  auto t = run(quick());
  ASSERT_TRUE(wait_calls(1, 5s));
  restart_->store(true);
  // The first brain would sleep for 30 s, so a second start within 5 s means it was ended and not
  // waited for.
  ASSERT_TRUE(wait_calls(2, 5s));
  stop_->store(true);
  t.join();
  EXPECT_EQ(lines_of(calls_)[1], "daemon brain --generation 1 --start-reason update");
  // The supervisor takes the request back itself; left set, it would ask for yet another restart.
  EXPECT_FALSE(restart_->load());
}

TEST_F(Supervisor, AReadyCandidateIsPromotedAndOneThatKeepsExitingIsRolledBack) {
  write_script("exec sleep 30");
  std::atomic<int> promoted{-1};
  brain::SupervisorHooks hooks;
  std::atomic<bool> pending{true};
  // Reports version 7 as pending until on_promoted clears the flag, as a real store would once the
  // promotion is recorded.
  hooks.applied_state = [&]() -> std::optional<wire::AppliedRecord> {
    if (!pending.load()) return std::nullopt;
    return wire::AppliedRecord{wire::applied::AppliedPending{7, "/old/qel", 0, 6}};
  };
  // Generation 0 is the first one started, so the candidate counts as ready.
  hooks.ready_generation = [] { return std::optional<std::uint64_t>(0); };
  hooks.on_promoted = [&](std::uint64_t v) {
    promoted = static_cast<int>(v);
    pending = false;
  };
  auto t = run(quick(), hooks);
  for (int i = 0; i < 300 && promoted.load() < 0; ++i) std::this_thread::sleep_for(10ms);
  stop_->store(true);
  t.join();
  EXPECT_EQ(promoted.load(), 7);

  // A candidate that exits before it is ready three times is rolled back.
  fs::remove(calls_);
  write_script("exit 1");
  // Both halves share the flag, and a second supervisor that found it still set would stop at
  // once.
  stop_->store(false);
  std::atomic<int> rolled{0};
  // A plain integer is enough: the supervisor's thread writes it and the test reads it only after
  // the join.
  std::uint64_t running = 0;
  brain::SupervisorHooks failing;
  failing.applied_state = [&]() -> std::optional<wire::AppliedRecord> {
    if (rolled.load()) return wire::AppliedRecord{wire::applied::RolledBack{7, 6, script_.string()}};
    // No prior version is given here, so the one reported as running has to be worked out: 7 - 1 =
    // 6.
    return wire::AppliedRecord{wire::applied::AppliedPending{7, script_.string(), 0, std::nullopt}};
  };
  failing.on_rolled_back = [&](std::uint64_t, std::uint64_t r, const std::string&) {
    running = r;
    ++rolled;
  };
  auto t2 = run(quick(), failing);
  for (int i = 0; i < 500 && rolled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  stop_->store(true);
  t2.join();
  EXPECT_EQ(rolled.load(), 1);
  EXPECT_EQ(running, 6u) << "without a prior version the running one is the previous number";
  EXPECT_GE(lines_of(calls_).size(), 3u);
}

TEST_F(Supervisor, ACandidateThatNeverSignalsReadyIsKilledAndThePreviousBinaryPutBack) {
  write_script("exec sleep 30");  // the candidate, at the executable's path
  const fs::path previous = home_.path() / "brain.old-7";
  // Unlike the candidate, this script does not record its arguments. The two texts differ, so the
  // comparison at the end can pass only if the file was really replaced.
  std::ofstream(previous) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(previous, fs::perms::owner_all);
  std::atomic<int> rolled{0};
  brain::SupervisorHooks hooks;
  hooks.applied_state = [&]() -> std::optional<wire::AppliedRecord> {
    if (rolled.load()) return wire::AppliedRecord{wire::applied::RolledBack{7, 6, previous.string()}};
    return wire::AppliedRecord{wire::applied::AppliedPending{7, previous.string(), 0, 6}};
  };
  hooks.ready_generation = [] { return std::optional<std::uint64_t>(); };
  hooks.on_rolled_back = [&](std::uint64_t, std::uint64_t, const std::string&) { ++rolled; };
  auto t = run(quick(), hooks);
  // Waits up to 10 s, well beyond the 2 s trial that has to run out first.
  for (int i = 0; i < 1000 && rolled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  stop_->store(true);
  t.join();
  EXPECT_EQ(rolled.load(), 1);
  // What the next command or daemon start runs is the previous binary again.
  EXPECT_EQ(slurp(script_), slurp(previous));
  // The previous file was given 0700, so 0755 shows that the mode is set when it is put back, not
  // carried over.
  EXPECT_EQ(fs::status(script_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST(BrainReady, WritesPidGenerationAndHashInOrder) {
  qel::test::TempHome home;
  brain::write_ready(5);
  std::string text = slurp(brain::ready_path());
  // Compared as text, which fixes the order of the keys as well as their values.
  std::string want = "{\"pid\":" + std::to_string(::getpid()) + ",\"generation\":5,\"exe_hash\":\"";
  EXPECT_TRUE(text.starts_with(want)) << text;
  auto hash = brain::exe_hash();
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 64u);
  EXPECT_TRUE(text.ends_with(*hash + "\"}")) << text;
  auto again = brain::write_ready(5);
  EXPECT_FALSE(again.computed) << "the executable is hashed once per process";
  auto hooks = brain::state_home_hooks();
  // The hooks read back what write_ready left on disk; once the marker is cleared, no generation
  // is reported.
  EXPECT_EQ(hooks.ready_generation(), 5u);
  EXPECT_EQ(hooks.ready_exe_hash(), hash);
  hooks.clear_ready();
  EXPECT_FALSE(hooks.ready_generation());
}

// Each heartbeat asks for the marker; only one that is not as this brain left it is written.
TEST(BrainReady, AMarkerLeftAsItWasIsNotWrittenAgain) {
  qel::test::TempHome home;
  const auto path = brain::ready_path();
  // Inode and modification time together: a file renamed into place changes the first, a write in
  // place the second.
  auto stamp = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::pair<ino_t, std::int64_t>{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  };
  brain::write_ready(7);
  const std::string text = slurp(path);
  const auto first = stamp();
  for (int i = 0; i < 3; ++i) brain::write_ready(7);
  EXPECT_EQ(stamp(), first) << "the same file, never replaced";

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"removed, as the supervisor clears it before a trial", [&] { fs::remove(path); }},
      {"replaced by another text", [&] { qel::test::put(path, "{\"pid\":1}"); }},
      {"changed in place", [&] { std::ofstream(path, std::ios::app) << " "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    brain::write_ready(7);
    // The marker must be whole again after each change, and the call after that must leave it
    // alone, so a repair also renews what counts as unchanged.
    EXPECT_EQ(slurp(path), text);
    const auto again = stamp();
    brain::write_ready(7);
    EXPECT_EQ(stamp(), again);
  }
  // A new generation is written even though the marker is just as the last call left it.
  brain::write_ready(8);
  EXPECT_NE(slurp(path).find("\"generation\":8"), std::string::npos);
}

TEST(BrainHooks, RollbackPostsItsNoticeOnEverySubnetAndPromotionAnswersTheUpdatePrompts) {
  qel::test::TempHome home;
  ASSERT_TRUE(store::subnet::modify([](store::SubnetStore& s) -> store::subnet::Result<bool> {
    for (const char* name : {"ops", "lab"}) EXPECT_TRUE(store::subnet::create_record(s, name, std::nullopt));
    return true;
  }));
  // The notice ids checked below begin with this node's id, so the key has to exist before the
  // hook runs.
  ASSERT_TRUE(store::identity::load_or_mint_node_key());
  qel::test::EnvGuard env;
  // The notice names the machine; a fixed name lets the whole body be compared.
  env.set("COMPUTERNAME", "nodeA");
  auto hooks = brain::state_home_hooks();
  hooks.on_rolled_back(12, 11, "/old/qel");
  auto db = store::notif_store::open_db();
  ASSERT_TRUE(db);
  for (const char* subnet : {"ops", "lab"}) {
    auto rows = store::notif_store::list_active(*db, subnet).value();
    ASSERT_EQ(rows.size(), 1u) << subnet;
    EXPECT_EQ(rows[0].body, client::notif::rollback_body(12, 11, "nodeA"));
    // Subnet-wide: the peers hear where it failed.
    EXPECT_EQ(rows[0].scope, store::NotifScope::Subnet);
    EXPECT_EQ(rows[0].notif_id.substr(0, 64), client::self_node_id_hex());
  }
  // Promoting 13 clears the notice about the failed 12 as well, on both subnets.
  hooks.on_promoted(13);
  for (const char* subnet : {"ops", "lab"}) EXPECT_TRUE(store::notif_store::list_active(*db, subnet).value().empty());
}

}  // namespace
}  // namespace qel::daemon
