#include "client/launch.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/node/brain_job.hpp"
#include "platform/proc/daemonize.hpp"
#include "platform/proc/proc.hpp"
#include "support/temp_home.hpp"
#include "support/files.hpp"

namespace qel::client {
namespace {

using namespace std::chrono_literals;

using qel::test::slurp;

bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (!platform::proc::can_open(static_cast<std::uint32_t>(pid))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<pid_t> read_pid_file(const std::filesystem::path& p, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    std::string t = slurp(p);
    if (!t.empty() && t.back() == '\n') return static_cast<pid_t>(std::stol(t));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(Launch, ArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* want;
  };
  const Case cases[] = {
      {"run", "run"},
      {"--detached", "--detached"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
      {"no\\slash", "no\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch::append_quoted_arg("", c.arg), c.want) << c.arg;
  EXPECT_EQ(launch::append_quoted_arg("x ", "y"), "x y");
}

TEST(Launch, RungSlotsFollowTheExactForceValue) {
  qel::test::EnvGuard env({"QEL_FORCE_LAUNCH_RUNG"});
  using R = launch::LaunchRung;
  env.set("QEL_FORCE_LAUNCH_RUNG", std::nullopt);
  EXPECT_EQ(launch::rung_slots(), (std::array<R, 4>{R::Wmi, R::Schtasks, R::Breakaway, R::InJob}));
  env.set("QEL_FORCE_LAUNCH_RUNG", "injob");
  EXPECT_EQ(launch::rung_slots(), (std::array<R, 4>{R::InJob, R::InJob, R::InJob, R::InJob}));
  for (const char* other : {"SCHTASKS", "in_job", " breakaway", ""}) {
    env.set("QEL_FORCE_LAUNCH_RUNG", other);
    EXPECT_EQ(launch::rung_slots()[0], R::Wmi) << other;
  }
  EXPECT_EQ(launch::rung_name(R::InJob), "IN_JOB");
}

TEST(Launch, DetachedCommandLinePassesOnlyQuotelessQelVariables) {
  qel::test::EnvGuard env({"QEL_X", "QEL_Q", "NOT_QEL"});
  env.set("QEL_X", "1");
  env.set("QEL_Q", "a\"b");
  env.set("NOT_QEL", "2");
  std::string line = launch::build_detached_command_line("C:\\q el\\qel.exe", {"daemon", "run", "--detached"});
  EXPECT_TRUE(line.starts_with("cmd.exe /c ")) << line;
  EXPECT_NE(line.find("set \"QEL_X=1\" & "), std::string::npos) << line;
  EXPECT_EQ(line.find("QEL_Q"), std::string::npos) << line;
  EXPECT_EQ(line.find("NOT_QEL"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("start \"\" /b \"C:\\q el\\qel.exe\" daemon run --detached")) << line;
}

TEST(Launch, DetachedChildrenGetTheirOwnSessionAndTheEnvironmentChanges) {
  qel::test::TempDir tmp("qel-launch");
  std::filesystem::path dir = tmp.path();
  qel::test::EnvGuard env({"QEL_BOTH", "QEL_GONE"});
  env.set("QEL_BOTH", "old");
  env.set("QEL_GONE", "here");
  std::string out = (dir / "out").string();
  std::string script = "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) ${QEL_BOTH-unset} ${QEL_GONE-unset}\" > " + out;
  for (bool breakaway : {false, true}) {
    std::filesystem::remove(out);
    auto child = launch::create_detached_process("/bin/sh", {"-c", script}, breakaway, {{"QEL_BOTH", "new"}},
                                                 {"QEL_BOTH", "QEL_GONE"}, std::nullopt);
    ASSERT_TRUE(child) << child.error().text;
    EXPECT_EQ(child->process.has_value(), !breakaway);
    auto pid = read_pid_file(out, 5s);
    ASSERT_TRUE(pid);
    std::istringstream fields(slurp(out));
    pid_t self = 0, session = 0;
    std::string both, gone;
    fields >> self >> session >> both >> gone;
    EXPECT_EQ(self, child->pid);
    EXPECT_NE(session, ::getsid(0)) << "the child left our session";
    // A double-forked child is in the intermediate's session and cannot lead it.
    if (breakaway) EXPECT_NE(session, self);
    else EXPECT_EQ(session, self);
    EXPECT_EQ(both, "new") << "a variable named in both lists ends up set";
    EXPECT_EQ(gone, "unset");
    if (child->process) (void)child->process->wait();
  }
  auto missing = launch::create_detached_process("/nonexistent/qel", {}, true, {}, {}, std::nullopt);
  EXPECT_FALSE(missing);
}

TEST(Launch, KillTreeReachesTheGrandchild) {
  qel::test::TempDir tmp("qel-launch");
  std::filesystem::path dir = tmp.path();
  std::string out = (dir / "grandchild").string();
  auto child = launch::spawn_in_teardown_job("/bin/sh", {"-c", "sleep 60 & echo $! > " + out + "; wait"}, {}, {},
                                             std::nullopt);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(child->group);
  auto grandchild = read_pid_file(out, 5s);
  ASSERT_TRUE(grandchild);
  launch::kill_tree(*child);
  ASSERT_TRUE(child->process);
  auto st = child->process->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(gone_within(*grandchild, 2s));
}

TEST(BrainJob, TerminateKillsTheBrainAndAChildThatLeftItsGroup) {
  qel::test::TempDir tmp("qel-job");
  std::filesystem::path dir = tmp.path();
  std::string out = (dir / "stray").string();
  platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "setsid sleep 60 & echo $! > " + out + "; sleep 60"};
  o.new_process_group = true;
  auto brain = platform::spawn(o);
  ASSERT_TRUE(brain);
  auto stray = read_pid_file(out, 5s);
  ASSERT_TRUE(stray);
  for (int i = 0; i < 250 && ::getpgid(*stray) == brain->pid(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(::getpgid(*stray), brain->pid());

  auto job = daemon::brain_job_create_with(false);
  EXPECT_FALSE(job->kill_on_close());
  daemon::brain_job::assign(job, brain->pid());
  platform::SpawnOptions plain;
  plain.program = "/bin/sleep";
  plain.args = {"60"};
  auto member = platform::spawn(plain);  // stays in our group: not enrolled
  ASSERT_TRUE(member);
  daemon::brain_job::assign(job, member->pid());
  (void)member->signal(SIGKILL);
  (void)member->wait();
  EXPECT_EQ(job->groups(), std::vector<pid_t>{brain->pid()});
  daemon::brain_job::terminate(job);
  auto st = brain->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(gone_within(*stray, 2s));
}

TEST(GroupWatcher, KillsRegisteredGroupsWhenItsOwnerLetsGo) {
  platform::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"60"};
  o.new_process_group = true;
  auto child = platform::spawn(o);
  ASSERT_TRUE(child);
  {
    auto w = platform::daemonize::GroupWatcher::start();
    ASSERT_TRUE(w) << w.error().text;
    ASSERT_TRUE(w->add(child->pid()));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(platform::proc::can_open(static_cast<std::uint32_t>(child->pid())));
  }  // the write end closes here
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);

  // Forgotten groups are left alone.
  auto survivor = platform::spawn(o);
  ASSERT_TRUE(survivor);
  {
    auto w = platform::daemonize::GroupWatcher::start();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add(survivor->pid()));
    ASSERT_TRUE(w->forget_all());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(survivor->try_wait().value_or(std::nullopt).has_value());
  (void)survivor->signal(SIGKILL);
  (void)survivor->wait();
}

// Built beside the test binary, the small watcher executable is what runs: its own
// process group, deaf to a terminal's stop, with none of this process's memory.
TEST(GroupWatcher, RunsAsTheSmallExecutableBesideThisOneInItsOwnGroup) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  if (!std::filesystem::exists(exe.parent_path() / "qel-group-watch")) GTEST_SKIP() << "qel-group-watch not built";
  auto w = platform::daemonize::GroupWatcher::start();
  ASSERT_TRUE(w) << w.error().text;
  auto image = std::filesystem::read_symlink("/proc/" + std::to_string(w->pid()) + "/exe");
  EXPECT_EQ(image.filename(), "qel-group-watch");
  EXPECT_EQ(::getpgid(w->pid()), w->pid());
  // A terminal's signals leave it watching.
  ASSERT_EQ(::kill(w->pid(), SIGINT), 0);
  ASSERT_EQ(::kill(w->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(platform::proc::can_open(static_cast<std::uint32_t>(w->pid())));
}

}  // namespace
}  // namespace qel::client
