// What qel leaves on disk is the user's alone, and a home or runtime directory it
// cannot use is refused at once with the reason on standard error: real qel processes
// on temporary state homes, under a user mask of 022 as a common shell has it. Every
// process that carries a test's state home is killed at its end.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

// `find DIR -perm /077`: every path below `dir` (itself included) that group or others
// may use, with its mode.
std::string open_to_others(const fs::path& dir) {
  // A file renamed away while find walks (a temporary moved into place) is no finding.
  std::string cmd = "find '" + dir.string() + "' -ignore_readdir_race -perm /077 -printf '%m %p\\n' 2>&1";
  // Standard error is joined to the listing, so a complaint from find makes the result non-empty
  // and fails a comparison with the empty string. `-perm /077` matches when any of the six bits is
  // set: 0640 is listed, 0600 is not.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Reads the path itself, not what a symbolic link points to. The mask drops the file type but
// keeps the set-id and sticky bits. A path that cannot be read gives 0, which differs from the
// modes the tests expect.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" in "aaa" gives 2.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The user mask belongs to the whole test process and is inherited by each child, so a test that
// changes it for its own files puts it back before running qel. `homes_` holds the homes whose
// processes TearDown must find.
class FileModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    user_mask_ = ::umask(022);
  }

  void TearDown() override {
    // A daemon or session outlives the command that started it. Matching on the environment finds
    // it even when a failed ASSERT ended the test before its own `node stop`.
    for (const auto& h : homes_) qel::test::kill_processes_with_env("QEL_HOME=" + h.string(), 3);
    ::umask(user_mask_);
  }

  // A home prepared by the user (private, with the relay off), which qel fills.
  fs::path user_home(const std::string& name) {
    // With mask 077 the directory gets 0700 and daemon.json 0600. Under the 022 from SetUp they
    // would be 0755 and 0644, and open_to_others would report the test's own files as findings.
    const mode_t m = ::umask(077);
    auto home = t_.root / name;
    fs::create_directories(home);
    std::ofstream(home / "daemon.json") << R"({"relay": "disabled"})";
    ::umask(m);
    homes_.push_back(home);
    return home;
  }

  // One qel command on `home`, both streams captured; `input` on standard input.
  Ran qel(const fs::path& home, const std::vector<std::string>& args,
          const std::optional<std::string>& input = std::nullopt) {
    // A home that did not come from user_home is noted here before the command runs, so that
    // whatever the command leaves running is still killed at the end.
    if (std::find(homes_.begin(), homes_.end(), home) == homes_.end()) homes_.push_back(home);
    std::map<std::string, std::string> set = {{"QEL_HOME", home.string()},
                                              {"XDG_RUNTIME_DIR", t_.run.string()},
                                              {"QEL_NTP_SERVER", "off"},
                                              {"NO_COLOR", "1"}};
    auto unset = qel::e2e::session_vars();
    // Values inherited from the shell that runs the tests must not reach qel: the quick-start test
    // checks both the session's mask and that it sees no QEL_USER_UMASK.
    unset.push_back("QEL_API_TOKEN");
    unset.push_back("QEL_USER_UMASK");
    return qel::e2e::shell_run(qel::e2e::env_prefix(unset, set), args, t_.root, input);
  }

  // Looks for any process carrying this home in its environment, so a hosted session or listener
  // still running makes it false as well.
  bool daemon_gone(const fs::path& home) const {
    return qel::test::processes_with_env("QEL_HOME=" + home.string()).empty();
  }

  qel::e2e::TempHome t_{"qel-fm"};
  std::vector<fs::path> homes_;
  // SetUp can stop at its ASSERT before saving the real mask. TearDown still runs then and sets
  // this value.
  mode_t user_mask_ = 022;
};

TEST_F(FileModes, AHomeQelCreatesIsPrivateFromItsFirstDirectory) {
  // Neither level exists yet. With mask 022 an ordinary mkdir would leave 0755, so the 0700 below
  // has to come from qel.
  const auto home = t_.root / "new" / "home";
  auto stopped = qel(home, {"node", "stop"});  // writes the operator stop marker, creating the home
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  ASSERT_TRUE(fs::exists(home / "daemon-stop.inhibit")) << stopped.err;
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(open_to_others(home), "");
}

TEST_F(FileModes, AQuickStartLeavesNothingForOthersAndTheSessionKeepsTheUsersMask) {
  const auto home = user_home("state");
  // The adapter lies beside the home, not in it, so the 0644 file its session makes does not count
  // in open_to_others(home). The script ends in `exec sleep`, which keeps the shell's pid: the
  // `$$` given to `seed` and `listen` goes on naming a live process.
  const auto src = t_.root / "src" / "probe";
  {
    const mode_t m = ::umask(077);
    fs::create_directories(src);
    // The session records the mask it runs with, then binds and listens as a harness does.
    std::ofstream(src / "session.sh")
        << "#!/bin/sh\nQ='" << QEL_BINARY << "'\n"
        << "umask >\"$1/umask.txt\"\n"
        << "printenv QEL_USER_UMASK >\"$1/carrier.txt\" || echo none >\"$1/carrier.txt\"\n"
        << ": >\"$1/made-by-session\"\n"
        << "\"$Q\" api seed --pid $$ --session-id \"$VUN_SESSION_ID\" 2>\"$1/seed.log\"\n"
        << "\"$Q\" api --adapter probe listen \"$QEL_AGENT_ID\" --parent-pid $$ >\"$1/listen.out\" 2>\"$1/listen.err\" &\n"
        << "exec sleep 300\n";
    // `{adapter_dir}` appears twice in the command: once in the script's path and once as its
    // `$1`, the directory it writes results to. The checks read those results under `src`. The two
    // env entries supply the variables the script hands to `seed` and `listen`.
    std::ofstream(src / "manifest.toml")
        << "[adapter]\nname = \"probe\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"/bin/sh {adapter_dir}/session.sh {adapter_dir}\"\n"
           "[env.VUN_SESSION_ID]\ndirection = \"inject\"\nvalue = \"{session_id}\"\n"
           "[env.QEL_AGENT_ID]\ndirection = \"inject\"\nvalue = \"{id}\"\n";
    // Registered while mask 077 is still in force, so that nothing this helper creates for the
    // test is open to others.
    qel::e2e::register_adapter(home, "probe", src);
    ::umask(m);
  }
  ASSERT_EQ(open_to_others(home), "") << "the test's own preparation";

  auto created = qel(home, {"endpoint", "create", "alpha", "--adapter", "probe"});
  ASSERT_EQ(created.code, 0) << created.err;
  auto started = qel(home, {"endpoint", "start", "alpha"});
  ASSERT_EQ(started.code, 0) << started.err;
  // `endpoint start` can return before the script's background listener is ready. Waiting for its
  // READY line means the message below is sent to an endpoint that is listening.
  ASSERT_TRUE(eventually([&] { return slurp(src / "listen.err").find("READY:alpha\n") != std::string::npos; }))
      << slurp(src / "listen.err") << slurp(src / "seed.log");
  auto sent = qel(home, {"send", "alpha", "--from", "ops"}, "a message for alpha\n");
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_TRUE(eventually([&] { return slurp(src / "listen.out").find("a message for alpha") != std::string::npos; }))
      << slurp(src / "listen.out");
  EXPECT_EQ(qel(home, {"endpoint", "list"}).code, 0);
  EXPECT_EQ(qel(home, {"node", "status"}).code, 0);

  // Key, records, logs, spool and token: none of it readable by anyone else.
  EXPECT_TRUE(fs::exists(home / "identity" / "node.key"));
  // open_to_others reports nothing for a file that is missing, so the key and the token are first
  // shown to exist.
  EXPECT_TRUE(fs::exists(home / "vunery" / "alpha" / "api.token"));
  EXPECT_EQ(open_to_others(home), "");

  // The hosted session is the user's program: it runs under the user's own mask.
  EXPECT_EQ(slurp(src / "umask.txt"), "0022\n");
  // printenv fails when the variable is unset, and the script then writes "none".
  EXPECT_EQ(slurp(src / "carrier.txt"), "none\n");
  // The shell creates files with 0666, and mask 022 leaves 0644. A session that had inherited a
  // private mask of 077 would have made 0600.
  EXPECT_EQ(mode_of(src / "made-by-session"), 0644u);

  auto stop = qel(home, {"node", "stop", "--force"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  // Waits until no process is left that could still write, so the second look at the home also
  // covers what the shutdown wrote.
  EXPECT_TRUE(eventually([&] { return daemon_gone(home); }));
  EXPECT_EQ(open_to_others(home), "");
}

TEST_F(FileModes, TheDaemonNarrowsAKeyOthersCanReadAndSaysSoOnce) {
  const auto home = user_home("state");
  const auto key = home / "identity" / "node.key";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // Sets the mode outright, since the expected log line quotes 0644 exactly.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);

  auto started = qel(home, {"node", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(mode_of(key), 0600u);
  const auto log = home / "logs" / "daemon.stderr.log";
  const std::string line = "NODE_KEY_TIGHTENED: " + key.string() +
                           " was readable by group or others (mode 0644); narrowed to 0600\n";
  EXPECT_TRUE(eventually([&] { return slurp(log).find(line) != std::string::npos; })) << slurp(log);
  // The key must be kept and not replaced: same bytes, narrower mode.
  EXPECT_EQ(slurp(key), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  // A restart finds nothing left to narrow.
  ASSERT_EQ(qel(home, {"node", "stop"}).code, 0);
  // If the old daemon were still up, the second start might never look at the key, and the count
  // below would prove nothing.
  ASSERT_TRUE(eventually([&] { return daemon_gone(home); }));
  // The key is looked at before the daemon answers, so its word is in the log by now.
  ASSERT_EQ(qel(home, {"node", "start"}).code, 0);
  // Exactly one means two things: the second daemon wrote no such line, and the first one's line
  // survived the restart.
  EXPECT_EQ(count_of(slurp(log), "NODE_KEY_TIGHTENED"), 1u) << slurp(log);
  EXPECT_EQ(qel(home, {"node", "stop"}).code, 0);
}

TEST_F(FileModes, ABrokenDaemonConfigIsLoggedByTheDaemonAndShownByStatus) {
  const auto home = user_home("state");
  const auto config = home / "daemon.json";
  {
    const mode_t m = ::umask(077);
    // The second line names a key without a value, so the parse fails there. The file already
    // exists from user_home, and truncating it keeps its mode.
    std::ofstream(config, std::ios::trunc) << "{\"relay\": \"disabled\",\n  \"pulse_period_ms\": }";
    ::umask(m);
  }
  const std::string fault = config.string() + " does not parse: ";

  // No daemon is up yet, so `status` has to find the fault by itself. It still exits 0: the broken
  // file is something to report, not a failure of the command.
  auto before = qel(home, {"node", "status"});
  EXPECT_EQ(before.code, 0);
  EXPECT_NE(before.out.find("\nconfig: " + fault), std::string::npos) << before.out;
  EXPECT_NE(before.out.find(" — the daemon runs on the defaults; fix or remove it, then restart the daemon\n"),
            std::string::npos)
      << before.out;

  auto started = qel(home, {"node", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  const auto log = home / "logs" / "daemon.stderr.log";
  EXPECT_TRUE(eventually([&] { return slurp(log).find("DAEMON_CONFIG_UNUSABLE: " + fault) != std::string::npos; }))
      << slurp(log);
  EXPECT_EQ(count_of(slurp(log), "DAEMON_CONFIG_UNUSABLE"), 1u) << slurp(log);
  const std::string logged = slurp(log).substr(slurp(log).find("DAEMON_CONFIG_UNUSABLE"));
  EXPECT_NE(logged.substr(0, logged.find('\n')).find("line 2"), std::string::npos) << "where the parse failed";

  auto running = qel(home, {"node", "status"});
  EXPECT_TRUE(running.out.starts_with("daemon: running")) << running.out;
  EXPECT_NE(running.out.find("\nconfig: " + fault), std::string::npos) << running.out;
  EXPECT_EQ(qel(home, {"node", "stop"}).code, 0);
}

TEST_F(FileModes, AStateHomeThatIsAFileIsRefusedAndNothingStarts) {
  const auto home = t_.root / "home-file";
  std::ofstream(home) << "not a directory";
  const std::string why =
      "QEL_HOME " + home.string() +
      " is not a directory; point QEL_HOME at a directory (it is created when missing)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"node", "start"}, "DAEMON_START_FAIL: " + why},
      {{"node", "run"}, "DAEMON_EXIT: " + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = qel(home, c.args);
    EXPECT_EQ(r.code, 1);
    // Compares only the end, because other lines may come before the verdict.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(r.err.find("DAEMON_STARTED"), std::string::npos) << r.err;
    EXPECT_TRUE(daemon_gone(home));
    // The file standing where the home should be must not be replaced or written to.
    EXPECT_EQ(slurp(home), "not a directory");
  }
  auto status = qel(home, {"node", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(status.out.starts_with("daemon: not running\nstate home: " + why)) << status.out;
  std::error_code ec;
  // A socket directory that was never made counts as 0, the same as an empty one.
  const auto sockets = fs::exists(t_.run / "qel-core", ec) ? std::distance(fs::directory_iterator(t_.run / "qel-core"),
                                                                           fs::directory_iterator())
                                                           : 0;
  EXPECT_EQ(sockets, 0) << "no daemon bound a socket";
}

// Runs qel as `uid` (with no XDG_RUNTIME_DIR, so its runtime directory is
// /tmp/qel-core-<uid>) and gives its exit code and standard error.
Ran run_as(uid_t uid, const fs::path& home, const std::vector<std::string>& args) {
  Ran r;
  int p[2];
  // The close-on-exec flag is not copied by dup2, so the child keeps the pipe as descriptor 2
  // across execv while both original ends close.
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    // Groups and gid go first, because after setuid the process no longer has the right to change
    // them. Exit codes 120 here and 127 after a failed execv stay apart from the 1 that a refusal
    // gives.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
    ::unsetenv("XDG_RUNTIME_DIR");
    for (const auto& v : qel::e2e::session_vars()) ::unsetenv(v.c_str());
    ::unsetenv("QEL_USER_UMASK");
    ::setenv("QEL_HOME", home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QEL_NTP_SERVER", "off", 1);
    // `argv` holds pointers into these strings, so it is filled only after the last insertion,
    // which could move them.
    std::vector<std::string> argv_store = {QEL_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(QEL_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  char buf[512];
  // Reads until the last holder of the write end closes it, which is why the parent closed its own
  // copy above. The 60 seconds apply to each wait, not to the whole run; a timeout kills the
  // child, which is still reaped below.
  for (;;) {
    pollfd fd{p[0], POLLIN, 0};
    if (::poll(&fd, 1, 60000) <= 0) {
      r.trouble = "qel did not finish in time";
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    r.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST_F(FileModes, ARuntimeDirectoryThatIsNotOursAloneStopsTheDaemonWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user; /tmp/qel-core-<uid> is shared";
  // A uid of its own for this run, so that no other test's runtime directory is touched.
  const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 3000);
  const fs::path dir = "/tmp/qel-core-" + std::to_string(uid);
  // The directory is outside the temporary home, so it needs its own removal, which also happens
  // when an ASSERT leaves the test early.
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } gone{dir};
  const auto home = t_.root / "user-home";
  fs::create_directories(home);
  ASSERT_EQ(::chmod(t_.root.c_str(), 0711), 0);  // the second user passes through to its home
  ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  // run_as does not note the home as qel() does, so it is added by hand for TearDown.
  homes_.push_back(home);
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::string problem;
  };
  const std::string me = std::to_string(uid);
  // Each case breaks one rule and keeps the other: a right mode with a foreign owner, then the
  // right owner with a mode that is too wide.
  const Case cases[] = {
      {"owned by another user", 0, 0700,
       "runtime directory " + dir.string() + " is owned by uid 0, not by you (uid " + me +
           "); its owner or root must remove it"},
      {"open to other users", uid, 0755,
       "runtime directory " + dir.string() + " has mode 0755, open to other users; run chmod 700 " + dir.string()},
  };
  const std::string advice =
      " — the daemon keeps its sockets only in a directory that is yours alone; fix that and retry, or set "
      "XDG_RUNTIME_DIR to a private directory of yours\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(dir, ec);
    ASSERT_EQ(::mkdir(dir.c_str(), c.mode), 0);
    // mkdir applies the user mask, so chmod makes the mode exact whatever the mask is.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    // Both commands meet the same directory and must give the same reason; only the verdict in
    // front differs.
    for (const auto& [args, verdict] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"node", "run"}, "DAEMON_EXIT: "}, {{"node", "start"}, "DAEMON_START_FAIL: "}}) {
      SCOPED_TRACE(args[1]);
      auto r = run_as(uid, home, args);
      EXPECT_EQ(r.trouble, "");
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_TRUE(r.err.ends_with(verdict + c.problem + advice)) << r.err;
      EXPECT_TRUE(daemon_gone(home));
    }
    // The refusal stays a refusal: the directory is left as it was found.
    EXPECT_EQ(mode_of(dir), c.mode);
    // An empty directory shows that neither command put a socket in it before refusing.
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

}  // namespace
