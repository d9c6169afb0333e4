// One daemon serves one state home whoever started it and however the home is named: a
// daemon of a build before the home's lock and record is found by its pid file, also
// once an update has swapped the binary under it; a home reached through a symlink
// names the same daemon as its real path; and the home never leads a command to a
// listener of another user. The older daemon is the build QEL_TEST_OLDER_QEL_BINARY
// names where it is set, else this build with QEL_TEST_UNCLAIMED_HOME, which takes no
// lock and writes no record, as those builds did. It runs from a copy, since an update
// replaces the binary it runs from.
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/update/selfupdate.hpp"
#include "e2e/daemon/daemon_processes.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/release_host.hpp"
#include "platform/fs/flock.hpp"
#include "support/release_signer.hpp"

namespace qel::e2e::one_home {
namespace {

namespace su = client::selfupdate;
constexpr const char* kRepo = "Corvane/qel-cv-releases";
constexpr const char* kLinux = "x86_64-unknown-linux-gnu";

// Where a command runs from: the daemon's own runtime directory, another one, or none
// at all (a cron job, su).
enum class From { Own, Other, None };
struct Road {
  const char* name;
  From from;
};
constexpr Road kElsewhere[] = {{"another runtime directory", From::Other}, {"no runtime directory", From::None}};

class OneHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), removed_env());
    key_.trust_in(t_.home);
    fs::create_directories(exe_.parent_path());
    fs::copy_file(older_ ? *older_ : qel_binary(), exe_);
    ::chmod(exe_.c_str(), 0755);
    fs::create_directories(run2_);
    ::chmod(run2_.c_str(), 0700);
  }
  void TearDown() override {
    qel::test::kill_processes_with_env("QEL_HOME=" + link_.string(), 3);
    t_.sweep();
    kill_and_reap(daemon_);
  }

  static std::vector<std::string> removed_env() {
    return {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID",
            "QEL_API_TOKEN", "QEL_INSTALL_REPO", "QEL_RELEASE_KEY_PRIMARY", "QEL_RELEASE_KEY_RECOVERY",
            "QEL_TEST_UNCLAIMED_HOME"};
  }
  // This build's qel, or with `program` the one at that path.
  platform::SpawnOptions options(std::vector<std::string> args, From from, const fs::path& home,
                                 std::optional<fs::path> program = {}) const {
    auto env = t_.env();
    env["QEL_HOME"] = home.string();
    env["QEL_GITHUB_ORIGIN"] = host_.origin();
    auto o = qel_options(std::move(args), env, removed_env());
    if (program) o.program = program->string();
    if (from == From::Other) o.env["XDG_RUNTIME_DIR"] = run2_.string();
    if (from == From::None) {
      o.env.erase("XDG_RUNTIME_DIR");
      o.env_remove.push_back("XDG_RUNTIME_DIR");
    }
    return o;
  }
  Ran run(platform::SpawnOptions o) const {
    Ran r = run_child(std::move(o), {std::nullopt, true, true}, 180s);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }
  Ran qel(std::vector<std::string> args, From from = From::Own, std::optional<fs::path> home = {}) const {
    return run(options(std::move(args), from, home.value_or(t_.home)));
  }
  // `node run` in the foreground from the daemon's runtime directory; up once it wrote
  // daemon.pid, which it does after it bound its seed socket. The older build's runs
  // from the copy at exe_.
  void start_daemon(const fs::path& home, bool older_build) {
    auto o = options({"node", "run"}, From::Own, home, older_build ? std::optional(exe_) : std::nullopt);
    if (older_build && !older_) o.env["QEL_TEST_UNCLAIMED_HOME"] = "1";
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([&] { return slurp(t_.home / "daemon.pid") == std::to_string(daemon_->pid()); }, 30s))
        << log();
  }
  // The daemon's end after a stop, awaited up to a bound; none when it still runs.
  std::optional<platform::ExitStatus> daemon_end() {
    auto st = daemon_->wait_for(60s);
    if (!st || !*st) return std::nullopt;
    daemon_.reset();
    return **st;
  }
  std::string log() const { return slurp(t_.home / "logs" / "daemon.stderr.log"); }

  // The daemon processes of the home under either of its names.
  std::vector<pid_t> daemons() const {
    auto pids = t_.processes();
    for (pid_t p : qel::test::processes_with_env("QEL_HOME=" + link_.string())) pids.push_back(p);
    auto out = daemons_of(pids);
    std::sort(out.begin(), out.end());
    return out;
  }

  // From each road elsewhere, and under `home`: the status names the one daemon, a start
  // finds it, a second run is refused, and no other daemon comes.
  void expect_found_and_not_doubled(pid_t pid, const fs::path& home, std::vector<Road> roads) {
    for (const auto& road : roads) {
      SCOPED_TRACE(road.name);
      Ran status = qel({"node", "status"}, road.from, home);
      EXPECT_TRUE(status.out.starts_with("daemon: running (pid " + std::to_string(pid) + ")\n")) << status.out;
      Ran start = qel({"node", "start"}, road.from, home);
      EXPECT_EQ(start.code, 0);
      EXPECT_EQ(start.err, "DAEMON_ALREADY_RUNNING\n");
      Ran second = qel({"node", "run"}, road.from, home);
      EXPECT_EQ(second.code, 1);
      EXPECT_TRUE(second.err.starts_with("DAEMON_EXIT: a daemon already serves the state home")) << second.err;
      EXPECT_EQ(daemons(), std::vector<pid_t>{pid});
    }
  }

  // A release of this build, fetched and applied by the qel the daemon runs from; done
  // once its coordinator has come up ready on it.
  void fetch_and_apply() {
    test::SetSpec release;
    release.version = 1;
    release.artifacts[kLinux] = {"qel-linux", slurp(qel_binary())};
    publish(release);
    Ran update = run(options({"update", "fetch", "--apply"}, From::Own, t_.home, exe_));
    ASSERT_EQ(update.code, 0) << update.err << update.out;
    EXPECT_NE(update.out.find("Updated qel-core to v0.70.0"), std::string::npos) << update.out;
    ASSERT_TRUE(eventually(
        [&] {
          auto s = su::read_applied_state(t_.home / "releases");
          return s && std::holds_alternative<wire::applied::Applied>(s->v);
        },
        60s))
        << log();
  }

  void publish(const test::SetSpec& s) {
    const std::string base = std::string("/") + kRepo + "/releases/latest/download";
    host_.put(base + "/update-set.json", test::signed_set(s, key_));
    for (const auto& [_, art] : s.artifacts) host_.put(base + "/" + art.first, art.second);
  }

  const std::optional<std::string> older_ = [] {
    auto v = qel::test::env_value("QEL_TEST_OLDER_QEL_BINARY");
    return v && !v->empty() ? v : std::nullopt;
  }();
  TempHome t_{"qel-onehome"};
  ReleaseHost host_;
  test::ReleaseSigner key_;
  const fs::path exe_ = t_.root / "bin" / "qel";
  const fs::path run2_ = t_.root / "run2";
  const fs::path link_ = t_.root / "home-link";
  std::optional<platform::ChildProcess> daemon_;
};

// A daemon of a build before the lock and the record serves the home: from another
// runtime directory or none, the status says it runs and nothing starts a second one,
// before and after `update fetch --apply` has swapped the binary under it (it keeps
// its old image, as an apply without --finish leaves the broker, and stays the one).
TEST_F(OneHome, AnOlderBuildsDaemonIsFoundByItsPidFileAndStaysTheOneThroughAnUpdate) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(t_.home, true));
  const pid_t pid = daemon_->pid();
  // As those builds: the home is not locked and says nothing of where the sockets are.
  {
    auto lock = platform::FileLock::try_acquire(t_.home / "daemon.lock", platform::FileLock::Mode::Exclusive);
    EXPECT_TRUE(lock) << "the stand-in holds the lock";
  }
  EXPECT_FALSE(fs::exists(t_.home / "daemon.sockets"));
  ASSERT_TRUE(eventually([&] { return fs::exists(t_.home / "brain.ready"); }, 30s)) << log();
  expect_found_and_not_doubled(pid, t_.home, {std::begin(kElsewhere), std::end(kElsewhere)});

  ASSERT_NO_FATAL_FAILURE(fetch_and_apply());
  // The daemon runs on from the binary the update stepped aside.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), exe_.parent_path() / "qel.old-1");
  expect_found_and_not_doubled(pid, t_.home, {std::begin(kElsewhere), std::end(kElsewhere)});

  // The stop reaches it; how soon it then exits is the load's (the stop says when that
  // passes its bound), and the exit is awaited here.
  Ran stop = qel({"node", "stop", "--force"}, From::Other);
  EXPECT_TRUE(stop.err == "DAEMON_STOPPED\n" ||
              stop.err.starts_with("DAEMON_STOP_FAIL: the daemon (pid " + std::to_string(pid) + ") stopped serving"))
      << stop.err << log();
  auto st = daemon_end();
  ASSERT_TRUE(st) << "the stop missed the daemon";
  EXPECT_TRUE(st->success());
  EXPECT_TRUE(eventually([&] { return daemons().empty(); }, 10s));
}

// `update apply --finish` after that update, from another runtime directory, restarts
// the home's daemon onto this build: the older one ends and one daemon of the new binary
// serves the home in its place.
TEST_F(OneHome, FinishingTheUpdateLeavesOneDaemonOfTheNewBuild) {
  ASSERT_NO_FATAL_FAILURE(start_daemon(t_.home, true));
  const pid_t older = daemon_->pid();
  ASSERT_TRUE(eventually([&] { return fs::exists(t_.home / "brain.ready"); }, 30s)) << log();
  ASSERT_NO_FATAL_FAILURE(fetch_and_apply());
  Ran finish = run(options({"update", "apply", "--finish"}, From::Other, t_.home, exe_));
  EXPECT_EQ(finish.code, 0) << finish.err << finish.out;
  EXPECT_NE(finish.out.find("restarted the daemon onto it"), std::string::npos) << finish.out << finish.err;
  auto st = daemon_end();
  ASSERT_TRUE(st) << "the finish left the older daemon running";
  std::vector<pid_t> now;
  ASSERT_TRUE(eventually([&] { return (now = daemons()).size() == 1; }, 30s)) << now.size();
  EXPECT_NE(now.front(), older);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(now.front()) + "/exe"), exe_);
  expect_found_and_not_doubled(now.front(), t_.home, {std::begin(kElsewhere), std::end(kElsewhere)});
  Ran stop = qel({"node", "stop", "--force"}, From::Other);
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
  EXPECT_TRUE(eventually([&] { return daemons().empty(); }, 30s));
}

// A home named through a symlink is the home its link points at: whichever name the
// daemon was started under, the other one's status, start, second run and stop find it,
// from the daemon's runtime directory and another.
TEST_F(OneHome, AHomeReachedThroughASymlinkNamesTheSameDaemon) {
  fs::create_directory_symlink(t_.home, link_);
  struct Case {
    const char* what;
    fs::path daemon_home, command_home;
  };
  const Case cases[] = {{"daemon on the real path, commands through the link", t_.home, link_},
                        {"daemon through the link, commands on the real path", link_, t_.home}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(start_daemon(c.daemon_home, false));
    const pid_t pid = daemon_->pid();
    expect_found_and_not_doubled(pid, c.command_home, {{"the same runtime directory", From::Own}, kElsewhere[0]});
    Ran stop = qel({"node", "stop", "--force"}, From::Own, c.command_home);
    EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
    ASSERT_TRUE(daemon_end()) << "the stop missed the daemon";
    ASSERT_TRUE(eventually([&] { return daemons().empty(); }, 10s));
  }
}

// A listener of uid 65534 on the broker's and the seed's names in a private directory
// of that uid; it counts the connections it is offered, in a pipe the test reads.
class NobodysListener {
 public:
  NobodysListener(const fs::path& dir, const std::vector<std::string>& names) {
    // Made before the fork: the child makes system calls only.
    std::vector<sockaddr_un> addrs;
    for (const auto& n : names) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = (dir / n).string();
      std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
      addrs.push_back(a);
    }
    std::vector<int> fds(addrs.size(), -1);
    int p[2], ready[2];
    if (::pipe(p) != 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      ::close(ready[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      int top = 0;
      for (std::size_t i = 0; i < addrs.size(); ++i) {
        fds[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fds[i] < 0 || ::bind(fds[i], reinterpret_cast<const sockaddr*>(&addrs[i]), sizeof addrs[i]) != 0 ||
            ::listen(fds[i], 8) != 0)
          ::_exit(3);
        top = std::max(top, fds[i]);
      }
      (void)!::write(ready[1], "r", 1);
      for (;;) {
        fd_set set;
        FD_ZERO(&set);
        for (int fd : fds) FD_SET(fd, &set);
        if (::select(top + 1, &set, nullptr, nullptr, nullptr) <= 0) continue;
        for (int fd : fds)
          if (FD_ISSET(fd, &set)) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) (void)!::write(p[1], "c", 1);
          }
      }
    }
    ::close(p[1]);
    ::close(ready[1]);
    char r = 0;
    up_ = ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
    offered_ = p[0];
  }
  ~NobodysListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (offered_ >= 0) ::close(offered_);
  }
  bool up() const { return up_; }
  pid_t pid() const { return pid_; }
  // The connections offered so far (the listener has taken each before it counts it).
  int offered() const {
    int n = 0;
    for (;;) {
      pollfd pfd{offered_, POLLIN, 0};
      if (::poll(&pfd, 1, 0) != 1) return n;
      char c;
      if (::read(offered_, &c, 1) != 1) return n;
      ++n;
    }
  }

 private:
  pid_t pid_ = -1;
  int offered_ = -1;
  bool up_ = false;
};

// As root, with no daemon for the home, neither the record nor the pid file leads a
// command into a directory of uid 65534 whose listener has the broker's name: the status
// says why the record went nowhere, the pid file's process (whose own home is another)
// is not taken for the home's daemon, and the listener is never offered a connection.
TEST_F(OneHome, TheHomeNeverLeadsRootToAnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path theirs = t_.root / "nobody";
  fs::create_directories(theirs);
  ::chmod(t_.root.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0700);
  NobodysListener listener(theirs, {client::broker_socket_name(), client::seed_socket_name()});
  ASSERT_TRUE(listener.up());
  struct Case {
    const char* what;
    std::string file, text, said;
  };
  const Case cases[] = {
      {"a record", "daemon.sockets", theirs.string() + "\n",
       "daemon socket refused: the state home's record (daemon.sockets) points at " + theirs.string() +
           " for the daemon's sockets, a directory of uid 65534, not this user's (uid 0): nothing was sent there — "
           "`qel node start` starts this user's own daemon for the home, which records its own directory\n"},
      {"a pid file", "daemon.pid", std::to_string(listener.pid()),
       "daemon.pid records " + std::to_string(listener.pid()) + ", not verified\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(t_.home / "daemon.sockets");
    fs::remove(t_.home / "daemon.pid");
    std::ofstream(t_.home / c.file) << c.text;
    Ran status = qel({"node", "status"}, From::Other);
    EXPECT_TRUE(status.out.starts_with("daemon: not running\n" + c.said)) << status.out;
    Ran stop = qel({"node", "stop"}, From::Other);
    EXPECT_EQ(stop.err, "DAEMON_NOT_RUNNING (already stopped)\n");
    EXPECT_EQ(listener.offered(), 0);
  }
  // Nor does a send, which says why it did not reach a daemon.
  fs::remove(t_.home / "daemon.pid");
  std::ofstream(t_.home / "daemon.sockets") << theirs.string() << "\n";
  Ran send = run_child(options({"send", "alpha"}, From::Other, t_.home), {std::string("hello"), true, true}, 180s);
  EXPECT_NE(send.code, 0);
  EXPECT_NE(send.err.find("a directory of uid 65534, not this user's (uid 0): nothing was sent there"), std::string::npos)
      << send.err;
  EXPECT_EQ(listener.offered(), 0);
}

}  // namespace
}  // namespace qel::e2e::one_home
