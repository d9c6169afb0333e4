// The home's pid file leads to the sockets of the daemon it names: one of this home's
// own name, or of another spelling of the home when that process wrote the pid file and
// was given this home; and a home named through a link names the same sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/pipe_names.hpp"
#include "platform/fd.hpp"
#include "platform/proc/process.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace qel;

namespace {

constexpr const char* kListenVar = "QEL_TEST_PIDFILE_LISTEN";
constexpr const char* kOtherHash = "qel-daemon-seed-0123456789abcdef.sock";

// This test binary again, listening on the paths it is given (one a line) until its
// input ends: a process with an environment of its own, as a daemon has.
// Where its home comes from: the variables set over the test's, those removed, and its
// working directory.
struct Environment {
  std::map<std::string, std::string> set;
  std::vector<std::string> removed;
  std::optional<std::string> cwd;
};

class Listener {
 public:
  Listener(const std::vector<std::string>& paths, const fs::path& home)
      : Listener(paths, Environment{{{"QEL_HOME", home.string()}}, {}, {}}) {}
  Listener(const std::vector<std::string>& paths, const Environment& env) {
    std::string list;
    for (const auto& p : paths) {
      fs::remove(p);
      list += p + "\n";
    }
    int in[2], ready[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    platform::Fd in_read(in[0]), ready_write(ready[1]);
    to_child_ = platform::Fd(in[1]);
    ready_ = platform::Fd(ready[0]);
    auto exe = platform::current_exe();
    if (!exe) return;
    platform::SpawnOptions o;
    o.program = exe->string();
    o.args = {"--gtest_filter=PidFileListener.DISABLED_ListensUntilItsInputEnds", "--gtest_also_run_disabled_tests"};
    o.env = env.set;
    o.env[kListenVar] = list;
    o.env_remove = env.removed;
    o.cwd = env.cwd;
    o.stdin_fd = in_read.get();
    o.stderr_fd = ready_write.get();
    o.null_stdio = true;
    auto child = platform::spawn(o);
    if (!child) return;
    child_.emplace(std::move(*child));
    ready_write.reset();
    pollfd p{ready_.get(), POLLIN, 0};
    char c = 0;
    up_ = ::poll(&p, 1, 30'000) == 1 && ::read(ready_.get(), &c, 1) == 1 && c == 'r';
  }
  ~Listener() {
    to_child_.reset();
    if (child_ && !child_->wait_for(std::chrono::seconds(30)).value_or(std::nullopt)) {
      (void)child_->signal(SIGKILL);
      (void)child_->wait();
    }
  }
  bool up() const { return up_; }
  std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }

 private:
  platform::Fd to_child_, ready_;
  std::optional<platform::ChildProcess> child_;
  bool up_ = false;
};

// Run only by Listener, in its own process.
TEST(PidFileListener, DISABLED_ListensUntilItsInputEnds) {
  const char* list = std::getenv(kListenVar);
  if (!list) GTEST_SKIP();
  std::vector<int> fds;
  std::string rest = list;
  for (auto nl = rest.find('\n'); nl != std::string::npos; rest.erase(0, nl + 1), nl = rest.find('\n')) {
    const std::string path = rest.substr(0, nl);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << path;
    ASSERT_EQ(::listen(fd, 4), 0);
    fds.push_back(fd);
  }
  ASSERT_EQ(::write(2, "r", 1), 1);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

class PidFileSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QEL_HOME", home_.path().string());
    ::chmod(run_.path().c_str(), 0700);
  }
  void write_pid_file(std::uint32_t pid, std::chrono::seconds age = {}) {
    const fs::path file = home_.path() / "daemon.pid";
    std::ofstream(file) << pid;
    if (age.count() != 0) fs::last_write_time(file, fs::last_write_time(file) - age);
  }
  std::string in_run(const std::string& name) const { return (run_.path() / name).string(); }

  qel::test::TempDir home_{"qel-pidfile-home"};
  qel::test::TempDir run_{"qel-pidfile-run"};
  qel::test::TempDir elsewhere_{"qel-pidfile-else"};
  qel::test::EnvGuard env_;
};

// Which socket the pid file leads to, by what the process it names listens on, when it
// started and which home it was given.
TEST_F(PidFileSockets, ThePidFileLeadsOnlyToThisHomesDaemon) {
  const std::string ours = client::seed_socket_name();
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::chrono::seconds pid_file_age;
    bool their_home_is_ours;
    std::optional<std::string> found;
  };
  const std::string their_broker = "qel-daemon-broker-" + client::socket_hash() + ".sock";
  const Case cases[] = {
      {"this home's own name", {ours}, {}, true, ours},
      {"this home's name also where another spelling's is", {kOtherHash, ours}, {}, true, ours},
      {"another spelling of this home, which wrote the pid file", {kOtherHash}, {}, true, kOtherHash},
      {"another spelling, from a process that started after the pid file was written",
       {kOtherHash},
       std::chrono::hours(1),
       true,
       std::nullopt},
      {"another spelling, from a process given another home", {kOtherHash}, {}, false, std::nullopt},
      {"this home's own name from a process given another home", {ours}, {}, false, std::nullopt},
      {"only a socket of another kind", {their_broker}, {}, true, std::nullopt},
      {"nothing of the daemon's", {"other.sock"}, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> paths;
    for (const auto& n : c.names) paths.push_back(in_run(n));
    Listener l(paths, c.their_home_is_ours ? home_.path() : elsewhere_.path());
    ASSERT_TRUE(l.up());
    write_pid_file(l.pid(), c.pid_file_age);
    auto got = client::pid_file_sockets(ours);
    ASSERT_EQ(got.has_value(), c.found.has_value()) << (got ? got->name : "");
    if (got) {
      EXPECT_EQ(got->pid, l.pid());
      EXPECT_EQ(got->dir, run_.path().string());
      EXPECT_EQ(got->name, *c.found);
    }
  }
}

// The home the process resolves from its own environment decides, as that process
// would resolve it: its QEL_HOME, else its default home (XDG_DATA_HOME, else HOME), a
// relative one from its working directory. A copy of a live home keeps the original's
// daemon.pid: a daemon with no QEL_HOME, whose default home is the original, is not the
// copy's. What cannot be known counts as another home.
TEST_F(PidFileSockets, OnlyAProcessWhoseOwnHomeIsThisDirectoryIsFollowed) {
  const fs::path data = elsewhere_.path() / "data";
  const fs::path ours_home = data / "qel-core";
  const fs::path user = elsewhere_.path() / "user";
  const fs::path by_home = user / ".local" / "share" / "qel-core";
  const fs::path copy = elsewhere_.path() / "copy";
  for (const auto& d : {ours_home, by_home, copy}) fs::create_directories(d);
  const fs::path link = elsewhere_.path() / "link";
  fs::create_directory_symlink(ours_home, link);
  const std::vector<std::string> no_home = {"QEL_HOME", "XDG_DATA_HOME", "LOCALAPPDATA"};
  struct Case {
    const char* what;
    fs::path commands_home;
    Environment theirs;
    bool followed;
  };
  const Case cases[] = {
      {"their QEL_HOME is this home", ours_home, {{{"QEL_HOME", ours_home.string()}}, {}, {}}, true},
      {"their QEL_HOME is a link to it", ours_home, {{{"QEL_HOME", link.string()}}, {}, {}}, true},
      {"their QEL_HOME is relative to their working directory",
       ours_home,
       {{{"QEL_HOME", "data/qel-core"}}, {}, elsewhere_.path().string()},
       true},
      {"their default home is this home by XDG_DATA_HOME",
       ours_home,
       {{{"XDG_DATA_HOME", data.string()}}, {"QEL_HOME", "LOCALAPPDATA"}, {}},
       true},
      {"their default home is this home by HOME", by_home, {{{"HOME", user.string()}}, no_home, {}}, true},
      {"a copy of their default home",
       copy,
       {{{"XDG_DATA_HOME", data.string()}}, {"QEL_HOME", "LOCALAPPDATA"}, {}},
       false},
      {"a copy of their home by HOME", copy, {{{"HOME", user.string()}}, no_home, {}}, false},
      {"a copy of their QEL_HOME", copy, {{{"QEL_HOME", ours_home.string()}}, {}, {}}, false},
      {"an empty QEL_HOME, their default being another home",
       copy,
       {{{"QEL_HOME", ""}, {"XDG_DATA_HOME", data.string()}}, {"LOCALAPPDATA"}, {}},
       false},
      {"no home at all in their environment",
       copy,
       {{}, {"QEL_HOME", "XDG_DATA_HOME", "LOCALAPPDATA", "HOME"}, {}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.set("QEL_HOME", c.commands_home.string());
    const std::string name = client::seed_socket_name();
    for (const std::string& listens : {name, std::string(kOtherHash)}) {
      Listener l({in_run(listens)}, c.theirs);
      ASSERT_TRUE(l.up());
      std::ofstream(c.commands_home / "daemon.pid") << l.pid();
      EXPECT_EQ(client::serves_home(l.pid()), c.followed) << listens;
      EXPECT_EQ(client::pid_file_sockets(name).has_value(), c.followed) << listens;
    }
  }
  // A process gone, or none: not this home's.
  EXPECT_FALSE(client::serves_home(0));
}

// No pid file, one that is not a pid, one that names this process or a process that is
// gone: nothing to follow.
TEST_F(PidFileSockets, APidFileThatNamesNoOtherLiveProcessLeadsNowhere) {
  const std::string ours = client::seed_socket_name();
  EXPECT_FALSE(client::pid_file_sockets(ours));
  for (const std::string& text : std::vector<std::string>{"", "abc", "0", "12x", std::to_string(::getpid())}) {
    SCOPED_TRACE(text);
    std::ofstream(home_.path() / "daemon.pid") << text;
    EXPECT_FALSE(client::pid_file_sockets(ours));
  }
  std::uint32_t gone = 0;
  {
    Listener l({in_run(ours)}, home_.path());
    ASSERT_TRUE(l.up());
    gone = l.pid();
  }
  write_pid_file(gone);
  EXPECT_FALSE(client::pid_file_sockets(ours));
  EXPECT_EQ(client::recorded_daemon_pid(), gone);
}

// A home named through a link, or with a trailing slash or dot, names the sockets of
// its real path.
TEST_F(PidFileSockets, EverySpellingOfAHomeNamesItsSockets) {
  const fs::path real = home_.path();
  const fs::path link = elsewhere_.path() / "link";
  fs::create_directory_symlink(real, link);
  const std::string name = client::seed_socket_name();
  for (const std::string& spelling : std::vector<std::string>{link.string(), link.string() + "/", real.string() + "/.",
                                                              (elsewhere_.path() / "." / "link").string()}) {
    SCOPED_TRACE(spelling);
    env_.set("QEL_HOME", spelling);
    EXPECT_EQ(client::seed_socket_name(), name);
    EXPECT_EQ(client::resolved_home(spelling), fs::canonical(real));
  }
  env_.set("QEL_HOME", elsewhere_.path().string());
  EXPECT_NE(client::seed_socket_name(), name);
}

}  // namespace
