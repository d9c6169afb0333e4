#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/proc/proc.hpp"
#include "support/proc_views.hpp"
#include "support/wait.hpp"

using namespace qel::platform;

namespace {

// A child that exits at once and is left unreaped (a zombie) until reap().
struct ExitedChild {
  pid_t pid = -1;
  ExitedChild() {
    pid = ::fork();
    if (pid == 0) ::_exit(0);
    // Wait until it has exited but leave it unreaped.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ExitedChild() { reap(); }
};

std::uint64_t filetime_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return 116444736000000000ull + static_cast<std::uint64_t>(secs) * 10000000ull;
}

}  // namespace

TEST(Proc, OwnProcessIsOpenAliveAndHasAStableCreationTime) {
  auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(proc::can_open(self));
  EXPECT_FALSE(proc::can_open(0));
  auto t1 = proc::creation_time(self);
  ASSERT_TRUE(t1);
  EXPECT_EQ(proc::creation_time(self), t1);
  EXPECT_FALSE(proc::is_wall_clock_identity(*t1)) << "told from the older records' form";
  EXPECT_NE(*t1, 0u);
  // The start as a wall-clock time, for ordering only.
  auto w = proc::start_wall_time(self);
  ASSERT_TRUE(w);
  EXPECT_LE(*w, filetime_now() + 10000000ull);
  EXPECT_GT(*w, filetime_now() - 3600ull * 24 * 365 * 10000000ull);
  auto g = proc::snapshot_gone(self);
  EXPECT_EQ(g.kind, proc::SnapshotGone::Kind::Alive);
  EXPECT_EQ(g.created, *t1);
  EXPECT_TRUE(g.is(*t1));
  EXPECT_FALSE(proc::start_wall_time(0));
  EXPECT_EQ(proc::in_snapshot(self), proc::Presence::Present);
  EXPECT_FALSE(proc::creation_time(0));
  EXPECT_EQ(proc::snapshot_gone(0).kind, proc::SnapshotGone::Kind::Unknown);
}

TEST(Proc, SnapshotListsUsWithOurParent) {
  auto snap = proc::process_snapshot();
  auto self = static_cast<std::uint32_t>(::getpid());
  auto it = std::find_if(snap.begin(), snap.end(), [&](auto& p) { return p.first == self; });
  ASSERT_NE(it, snap.end());
  EXPECT_EQ(it->second, static_cast<std::uint32_t>(::getppid()));
  EXPECT_TRUE(std::is_sorted(snap.begin(), snap.end()));
  // The one-step lookup agrees with the snapshot, all the way up.
  for (std::uint32_t cur = self; cur > 1;) {
    auto up = proc::parent_of(cur);
    auto row = std::find_if(snap.begin(), snap.end(), [&](auto& p) { return p.first == cur; });
    if (row == snap.end()) break;  // outside our view of /proc
    ASSERT_EQ(up, row->second) << cur;
    cur = *up;
  }
  EXPECT_EQ(proc::parent_of(0), std::nullopt);
}

TEST(Proc, ExitedChildIsGoneWhetherReapedOrNot) {
  ExitedChild child;
  auto pid = static_cast<std::uint32_t>(child.pid);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(proc::can_open(pid)) << round;
    EXPECT_EQ(proc::snapshot_gone(pid).kind, proc::SnapshotGone::Kind::Gone) << round;
    EXPECT_EQ(proc::in_snapshot(pid), proc::Presence::Absent) << round;
    EXPECT_EQ(proc::pid_liveness(true, pid, false, 0), 1) << round;
    EXPECT_FALSE(proc::creation_time(pid)) << round;
    EXPECT_EQ(proc::parent_of(pid), std::nullopt) << round;
    child.reap();
  }
}

TEST(Proc, PidLivenessVerdicts) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto t = *proc::creation_time(self);
  EXPECT_EQ(proc::pid_liveness(false, self, false, 0), 2);
  EXPECT_EQ(proc::pid_liveness(true, 0, false, 0), 2);
  EXPECT_EQ(proc::pid_liveness(true, self, false, 0), 0);
  EXPECT_EQ(proc::pid_liveness(true, self, true, t), 0);
  // Another creation time means the id now names another process.
  EXPECT_EQ(proc::pid_liveness(true, self, true, t + 1), 1);
}

// A recorded pid is live only while it is the process recorded: the same creation time
// read again. Another creation time (a process that reuses the id) is not it, nor is a
// process that has ended; a record without the identity is judged by the id alone.
TEST(Proc, ARecordedPidIsLiveOnlyAsTheSameProcess) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto t = *proc::creation_time(self);
  EXPECT_TRUE(proc::is_recorded_process(self, t));
  EXPECT_TRUE(proc::recorded_process_runs(self, t));
  EXPECT_FALSE(proc::is_recorded_process(self, t + 1));
  EXPECT_FALSE(proc::recorded_process_runs(self, t - 1));
  EXPECT_FALSE(proc::is_recorded_process(self, 0));
  EXPECT_FALSE(proc::is_recorded_process(0, t));
  EXPECT_TRUE(proc::recorded_process_runs(self, std::nullopt));
  EXPECT_FALSE(proc::recorded_process_runs(0, std::nullopt));

  ExitedChild child;
  auto pid = static_cast<std::uint32_t>(child.pid);
  for (int round = 0; round < 2; ++round) {  // a zombie, then reaped
    EXPECT_FALSE(proc::is_recorded_process(pid, t)) << round;
    EXPECT_FALSE(proc::recorded_process_runs(pid, std::nullopt)) << round;
    child.reap();
  }
}

// A step of the wall clock moves the boot time the kernel reports, not the process: a
// live process is still the one recorded, on every check, both before the step and after
// it. A record of an older build holds the wall-clock form, which still matches while
// the clock has not moved.
TEST(Proc, AClockStepLeavesALiveProcessTheRecordedOne) {
  auto self = static_cast<std::uint32_t>(::getpid());
  const auto t = *proc::creation_time(self);
  const auto wall = *proc::start_wall_time(self);
  EXPECT_TRUE(proc::is_wall_clock_identity(wall));
  EXPECT_TRUE(proc::is_recorded_process(self, wall));
  EXPECT_EQ(proc::pid_liveness(true, self, true, wall), 0);
  EXPECT_FALSE(proc::is_recorded_process(self, wall + 10000000ull));

  for (long step : {1L, -3600L}) {
    SCOPED_TRACE(step);
    std::optional<proc::FileTime> seen, moved_wall;
    bool same = false, runs = false, alive_as = false;
    std::uint8_t liveness = 9;
    auto skip = qel::test::with_boot_time_moved(step, [&] {
      seen = proc::creation_time(self);
      moved_wall = proc::start_wall_time(self);
      same = proc::is_recorded_process(self, t);
      runs = proc::recorded_process_runs(self, t);
      liveness = proc::pid_liveness(true, self, true, t);
      alive_as = proc::snapshot_gone(self).is(t);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(moved_wall);
    EXPECT_NE(*moved_wall, wall) << "the view did move the boot time";
    EXPECT_EQ(seen, t);
    EXPECT_TRUE(same);
    EXPECT_TRUE(runs);
    EXPECT_EQ(liveness, 0);
    EXPECT_TRUE(alive_as);
  }
}

// Where no process can be read, a recorded identity cannot be compared: the pid is not
// taken for the recorded process, though signals still reach it. A record without the
// identity is still judged by the id.
TEST(Proc, AnUnreadableIdentityIsNotTheRecordedProcess) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto t = *proc::creation_time(self);
  bool same = true, runs = true, by_id = false, readable = true;
  auto skip = qel::test::with_proc_hidden([&] {
    readable = proc::creation_time(self).has_value();
    same = proc::is_recorded_process(self, t);
    runs = proc::recorded_process_runs(self, t);
    by_id = proc::recorded_process_runs(self, std::nullopt);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_FALSE(readable);
  EXPECT_FALSE(same);
  EXPECT_FALSE(runs);
  EXPECT_TRUE(by_id);
}

// A real recycled id: in a pid namespace of the test's own, the recorded process ends
// and an unrelated one is given its id. That one is not the recorded process, though a
// check by the id alone (can_open, and a record without the identity) takes it for it.
TEST(Proc, ARecycledPidIsNotTheRecordedProcess) {
  const int code = qel::test::recycle_in_own_pid_namespace(
      [](std::uint32_t pid) { return proc::creation_time(pid); },
      [](std::uint32_t pid, const std::optional<proc::FileTime>& recorded) {
        if (!recorded) return 10;
        if (!proc::can_open(pid)) return 11;                                   // the id is taken again
        if (!proc::recorded_process_runs(pid, std::nullopt)) return 12;        // judged by the id: "live"
        if (proc::creation_time(pid) == recorded) return 13;                   // another process
        if (proc::is_recorded_process(pid, *recorded)) return 14;
        if (proc::recorded_process_runs(pid, *recorded)) return 15;
        if (proc::pid_liveness(true, pid, true, *recorded) != 1) return 16;
        return 0;
      });
  if (code == qel::test::kNamespaceUnavailable) GTEST_SKIP() << "no pid namespace of our own (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(code, 0);
}

TEST(Proc, ImagePathIsOurExecutable) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto p = proc::image_path(self);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(proc::image_file_name(self), std::filesystem::path(*p).filename().string());
  EXPECT_FALSE(proc::image_path(0));
}

// Only the paths this process listens on are its listening sockets: not a socket it only
// bound, not one it connected, not another process's listener.
TEST(Proc, ListeningUnixSocketsAreThoseTheProcessListensOn) {
  char tmpl[] = "/tmp/qel-proc-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto bound = [&](const std::string& name, bool listen) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir + "/" + name;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path;
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
  };
  const int b = bound("b.sock", true), a = bound("a.sock", true), quiet = bound("quiet.sock", false);
  const int caller = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, (dir + "/a.sock").c_str(), dir.size() + 7);
  ASSERT_EQ(::connect(caller, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto listed = proc::listening_unix_sockets(self);
  std::vector<std::string> ours;
  for (const auto& p : listed)
    if (p.starts_with(dir + "/")) ours.push_back(p);
  EXPECT_EQ(ours, (std::vector<std::string>{dir + "/a.sock", dir + "/b.sock"}));
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  // A child that has ended holds none, and pid 0 is no process.
  ExitedChild gone;
  EXPECT_TRUE(proc::listening_unix_sockets(static_cast<std::uint32_t>(gone.pid)).empty());
  EXPECT_TRUE(proc::listening_unix_sockets(0).empty());
  for (int fd : {a, b, quiet, caller}) ::close(fd);
  std::filesystem::remove_all(dir);
}

// The environment a process was started with, by name: a prefix of another name is not
// the name, and what is not there reads as none.
TEST(Proc, EnvironmentValueIsTheStartedWithEnvironment) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    char* const argv[] = {const_cast<char*>("cat"), nullptr};
    char* const envp[] = {const_cast<char*>("QEL_HOMELIKE=no"), const_cast<char*>("QEL_HOME=/srv/a=b"),
                          const_cast<char*>("EMPTY="), nullptr};
    ::execve("/bin/cat", argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  const auto child = static_cast<std::uint32_t>(pid);
  // Read once the child runs cat, whose environment is the one above.
  ASSERT_TRUE(qel::test::wait_until(
      [&] { return proc::image_path(child).value_or("").ends_with("/cat"); }, std::chrono::seconds(30)));
  EXPECT_EQ(proc::environment_value(child, "QEL_HOME"), "/srv/a=b");
  EXPECT_EQ(proc::environment_value(child, "EMPTY"), "");
  EXPECT_EQ(proc::environment_value(child, "QEL_HOM"), std::nullopt);
  EXPECT_EQ(proc::environment_value(child, "PATH"), std::nullopt);
  EXPECT_EQ(proc::environment_value(child, ""), std::nullopt);
  EXPECT_EQ(proc::environment_value(0, "QEL_HOME"), std::nullopt);
  ::close(in[1]);
  ::waitpid(pid, nullptr, 0);
}
