// `qel shell` end to end on a temporary state home with a real `qel node run`: the
// shipped bash adapter spawned for an owner, listed, sent a text that shows on its
// terminal, driven with a command, renamed, relinked and torn down; and a persistent
// shell that comes back when the daemon restarts and when its owner comes online.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/process.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "support/regex.hpp"

namespace qel::e2e {
namespace {

fs::path repo_adapters() { return fs::path(QEL_TEST_FIXTURES).parent_path().parent_path().parent_path() / "adapters"; }

class ShellCliE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), session_vars());
    t_.export_env({{"PATH", path_with_qel_first()}});
    platform::ignore_sigpipe();
    fs::create_directories(t_.home / "vunery");
    start_daemon();
  }

  void TearDown() override {
    stop_daemon();
    t_.sweep();
  }

  void start_daemon() {
    log_fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_EQ(start_daemon_logged(log_fd_, daemon_), "") << logs();
  }

  // The daemon and everything in its process group; `kill` gives it no chance to
  // shut down.
  void stop_daemon(bool kill = false) {
    if (!daemon_) return;
    (void)daemon_->signal(kill ? SIGKILL : SIGTERM);
    if (!eventually([&] { return daemon_->try_wait().value_or(std::nullopt).has_value(); }, 10s)) {
      (void)::kill(-daemon_->pid(), SIGKILL);
      (void)daemon_->wait();
    }
    (void)::kill(-daemon_->pid(), SIGKILL);
    daemon_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
  }

  void shell_adapter(const std::string& name, const fs::path& source) {
    fs::create_directories(t_.home / "adapters" / name);
    std::ofstream(t_.home / "adapters" / name / "record.toml")
        << "name = \"" << name << "\"\nkind = \"shell\"\nmode = \"pointer\"\nsource_dir = \"" << source.string()
        << "\"\nregistered_at_ms = 1\nactive = true\n";
  }

  void owner(const std::string& name, const std::string& status) {
    auto dir = t_.home / "vunery" / name;
    fs::create_directories(dir);
    ASSERT_TRUE(store::info_json::write(dir, store::InfoJson::make(name, "2026-01-01T00:00:00Z", 0, "", "live_agent")));
    ASSERT_TRUE(store::info_json::set_status(dir, status));
  }

  // What the daemon and its brain wrote: the brain's lines land in the shared log.
  std::string logs() const { return slurp(log_) + slurp(t_.home / "logs" / "daemon.stderr.log"); }

  Ran qel(std::vector<std::string> args) {
    return run_child(qel_options(std::move(args)), Streams{std::nullopt, true, true}, 60s);
  }

  bool hosted(const std::string& endpoint) { return hosted_session(endpoint).has_value(); }

  TempHome t_{"qel-shcli"};
  fs::path log_ = t_.root / "daemon.log";
  int log_fd_ = -1;
  std::optional<platform::ChildProcess> daemon_;
};

TEST_F(ShellCliE2e, ABashShellFromSpawnToTeardown) {
  shell_adapter("bash", repo_adapters() / "bash");
  owner("alice", "online");

  auto spawned = qel({"shell", "spawn", "bash", "--owner", "alice", "--alias", "term"});
  ASSERT_EQ(spawned.code, 0) << spawned.err << logs();
  const auto m = qel::test::full_capture(spawned.err, "SHELL_SPAWNED:bash-0 owner=alice pid=([0-9]+) status=offline "
                                                     "\\(online at bind\\)\n");
  ASSERT_TRUE(m) << spawned.err;
  const auto pid = static_cast<std::uint32_t>(std::stoul(*m));
  EXPECT_TRUE(platform::proc::can_open(pid));
  EXPECT_TRUE(hosted("alice/shells/bash-0"));
  // The shell binds itself online with the qel it finds on PATH: the binary under test.
  const auto instance = t_.home / "vunery" / "alice" / "shells" / "bash-0";
  ASSERT_TRUE(eventually([&] {
    auto info = store::shellinfo::read_info(instance);
    return info && info->status == "online";
  }, 15s)) << logs();

  auto listed = qel({"shell", "list", "--owner", "alice"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "term → bash-0 (bash), online\ninstantiable shell adapters (qel shell spawn <adapter>):\n"
            "  bash (broadcast=same-node)\n");

  // A text typed into the shell's terminal: the shell prints it.
  TerminalWatch screen("alice/shells/bash-0");
  ASSERT_EQ(screen.error(), "");
  auto sent = qel({"shell", "send", "term", "hello from alice", "--owner", "alice"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.err, "SHELL_SENT:bash-0 text (1 frame(s) via stdin)\n");
  EXPECT_EQ(sent.out, "") << "stdout carries only what a script reads";
  EXPECT_TRUE(screen.seen("hello from alice")) << screen.output();

  // A command runs in the shell.
  auto marker = t_.root / "ran.txt";
  auto cmd = qel({"shell", "cmd", "--owner", "alice", "term", "run", "echo ran-$((6*7)) > '" + marker.string() + "'"});
  EXPECT_EQ(cmd.code, 0) << cmd.err;
  EXPECT_EQ(cmd.err, "SHELL_SENT:bash-0 op=run (1 frame(s) via stdin)\n");
  EXPECT_EQ(cmd.out, "");
  EXPECT_TRUE(eventually([&] { return slurp(marker) == "ran-42\n"; }, 15s)) << slurp(marker);
  auto refused = qel({"shell", "cmd", "--owner", "alice", "term", "reboot"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("SHELL_CMD_REFUSED:term: unknown op 'reboot'")) << refused.err;

  // The live channels the bash adapter does not declare.
  auto tunnel = qel({"shell", "tunnel", "term", "recv", "--owner", "alice"});
  EXPECT_EQ(tunnel.code, 1);
  EXPECT_EQ(tunnel.err, "NO_TUNNEL:term: no live tunnel for alice (offline, or the shell declares no [shell.tunnel])\n");
  auto drive = qel({"shell", "drive", "term", "--type", "focus", "x", "--owner", "alice"});
  EXPECT_EQ(drive.code, 1);
  EXPECT_TRUE(drive.err.starts_with("SHELL_DRIVE_FAIL:term: unknown drive-type 'focus'")) << drive.err;

  // "ref@node" goes to the owner on that node; no subnet knows one here.
  auto remote = qel({"shell", "cmd", "--owner", "alice", "term@elsewhere", "run", "true"});
  EXPECT_EQ(remote.code, 1);
  EXPECT_EQ(remote.err, "NO_ENDPOINT:alice@elsewhere: no routable remote instance in any visible subnet\n");

  auto renamed = qel({"shell", "rename", "term", "box", "--owner", "alice"});
  EXPECT_EQ(renamed.code, 0);
  EXPECT_EQ(renamed.err, "SHELL_RENAMED:bash-0 alias=box\n");

  // Relink of an online shell touches nothing; forced, it stops the running binary and
  // starts a fresh one, which binds again.
  auto kept = qel({"shell", "relink", "box", "--owner", "alice"});
  EXPECT_EQ(kept.code, 1) << kept.err;
  EXPECT_TRUE(kept.err.starts_with("SHELL_ALREADY_ONLINE:box: ")) << kept.err;
  auto relinked = qel({"shell", "relink", "box", "--owner", "alice", "--force"});
  EXPECT_EQ(relinked.code, 0) << relinked.err;
  const auto fresh = qel::test::first_capture(relinked.err, "SHELL_RELINKED:bash-0 owner=alice pid=([0-9]+) ");
  ASSERT_TRUE(fresh) << relinked.err;
  const auto second = static_cast<std::uint32_t>(std::stoul(*fresh));
  EXPECT_NE(second, pid);
  EXPECT_TRUE(eventually([&] { return !platform::proc::can_open(pid); }, 10s));
  EXPECT_TRUE(eventually([&] {
    auto info = store::shellinfo::read_info(instance);
    return info && info->status == "online";
  }, 15s)) << logs();

  // Teardown: the shell says goodbye and goes, its directory and alias with it.
  auto torn = qel({"shell", "teardown", "box", "--owner", "alice"});
  EXPECT_EQ(torn.code, 0) << torn.err;
  EXPECT_TRUE(torn.err.ends_with("SHELL_TORNDOWN:bash-0 (slot + alias freed)\n")) << torn.err;
  EXPECT_EQ(torn.out, "");
  EXPECT_EQ(torn.err.find("SHELL_KILL_REFUSED_GONE"), std::string::npos) << torn.err;
  EXPECT_TRUE(eventually([&] { return !platform::proc::can_open(second); }, 10s));
  EXPECT_FALSE(fs::exists(t_.home / "vunery" / "alice" / "shells" / "bash-0"));
  auto empty = qel({"shell", "list", "--owner", "alice"});
  EXPECT_TRUE(empty.out.starts_with("no shell instances for alice\n")) << empty.out;

  // The freed slot is the next spawn's.
  auto again = qel({"shell", "spawn", "bash", "--owner", "alice"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(again.err.starts_with("SHELL_SPAWNED:bash-0 owner=alice")) << again.err;
}

// A daemon whose sessions keep their rows after their program ends: the table holds a
// stopped binary's row until something else takes it out.
class ShellRowsKeptE2e : public ShellCliE2e {
 protected:
  void SetUp() override {
    t_.export_env({{"QEL_TEST_EXIT_WAITER_SUPPRESSED", "1"}});
    ShellCliE2e::SetUp();
  }
};

// The forced relink stops the binary while the broker still lists its row: the launch
// after it does not take that row for the running binary. The row is reaped, a new
// binary starts, and it binds online.
TEST_F(ShellRowsKeptE2e, AForcedRelinkStartsAFreshBinaryPastTheStoppedOnesRow) {
  shell_adapter("bash", repo_adapters() / "bash");
  owner("alice", "online");
  auto spawned = qel({"shell", "spawn", "bash", "--owner", "alice"});
  ASSERT_EQ(spawned.code, 0) << spawned.err << logs();
  const auto first = qel::test::first_capture(spawned.err, "SHELL_SPAWNED:bash-0 owner=alice pid=([0-9]+) ");
  ASSERT_TRUE(first) << spawned.err;
  const auto pid = static_cast<std::uint32_t>(std::stoul(*first));
  const auto instance = t_.home / "vunery" / "alice" / "shells" / "bash-0";
  auto online = [&] {
    auto info = store::shellinfo::read_info(instance);
    return info && info->status == "online";
  };
  ASSERT_TRUE(eventually(online, 15s)) << logs();

  auto relinked = qel({"shell", "relink", "bash-0", "--owner", "alice", "--force"});
  EXPECT_EQ(relinked.code, 0) << relinked.err << logs();
  const auto fresh = qel::test::first_capture(relinked.err, "SHELL_RELINKED:bash-0 owner=alice pid=([0-9]+) ");
  ASSERT_TRUE(fresh) << relinked.err;
  const auto second = static_cast<std::uint32_t>(std::stoul(*fresh));
  EXPECT_NE(second, pid) << relinked.err;
  EXPECT_FALSE(platform::proc::can_open(pid));
  EXPECT_TRUE(platform::proc::can_open(second)) << relinked.err;
  EXPECT_EQ(relinked.err.find("SHELL_LAUNCH_STOOD_DOWN"), std::string::npos) << relinked.err;
  EXPECT_TRUE(eventually(online, 15s)) << relinked.err << logs();
  EXPECT_NE(logs().find("SPAWN_ZOMBIE_REAP:alice/shells/bash-0: "), std::string::npos) << logs();
}

TEST_F(ShellCliE2e, ADirectlyStartedShellDropsDriveWhileOfflineAndIsTheDaemons) {
  auto src = t_.root / "driven";
  fs::create_directories(src);
  std::ofstream(src / "manifest.toml") << "[adapter]\nname = \"driven\"\nkind = \"shell\"\nversion = \"1\"\n"
                                          "min_qel_core_version = \"0.1\"\n[shell]\nspawn = \"sleep 300\"\n"
                                          "command_receipt = \"relay\"\n[shell.drive]\ntypes = [\"focus\", \"zoom\"]\n";
  shell_adapter("driven", src);
  owner("carol", "online");
  // An instance that never launched is offline: the payload is dropped.
  ASSERT_TRUE(store::shellinfo::create_shell(t_.home / "vunery", "carol", "driven", std::string("pad")));
  auto dropped = qel({"shell", "drive", "pad", "--type", "zoom", "2x", "--owner", "carol"});
  EXPECT_EQ(dropped.code, 0) << dropped.err;
  EXPECT_EQ(dropped.err, "DRIVE_DROPPED:driven-0 type=zoom (shell offline — drive is never spooled)\n");
  auto unknown = qel({"shell", "drive", "pad", "--type", "pan", "x", "--owner", "carol"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "SHELL_DRIVE_FAIL:pad: unknown drive-type 'pan' — the shell's drive vocabulary is [focus, zoom]\n");
  auto missing = qel({"shell", "drive", "nope", "--type", "zoom", "x", "--owner", "carol"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "NO_SHELL:nope: no such instance for carol\n");
  EXPECT_FALSE(fs::exists(t_.home / "vunery" / "carol" / "shells" / "driven-0" / "spool.db"));

  // A directly started binary is the daemon's, launched over the drive pipe.
  auto spawned = qel({"shell", "spawn", "driven", "--owner", "carol"});
  ASSERT_EQ(spawned.code, 0) << spawned.err;
  const auto m = qel::test::first_capture(spawned.err, "SHELL_SPAWNED:driven-1 owner=carol pid=([0-9]+) ");
  ASSERT_TRUE(m) << spawned.err;
  const auto pid = std::stoul(*m);
  auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  ASSERT_NE(stat.rfind(')'), std::string::npos);
  EXPECT_EQ(std::stoul(stat.substr(stat.rfind(')') + 4)), static_cast<unsigned long>(daemon_->pid()));
  auto torn = qel({"shell", "teardown", "driven-1", "--owner", "carol"});
  EXPECT_EQ(torn.code, 0) << torn.err;
  EXPECT_TRUE(eventually([&] { return !platform::proc::can_open(static_cast<std::uint32_t>(pid)); }, 10s));
}

class PersistentShellE2e : public ShellCliE2e {
 protected:
  // The shipped bash adapter, persistent: online whenever its owner is.
  void persistent_bash() {
    auto src = t_.root / "keeper";
    fs::create_directories(src);
    fs::copy_file(repo_adapters() / "bash" / "qel-shell.sh", src / "qel-shell.sh");
    auto manifest = slurp(repo_adapters() / "bash" / "manifest.toml");
    manifest = qel::test::replace_all(manifest, "name = \"bash\"", "name = \"keeper\"");
    manifest = qel::test::replace_all(manifest, "\\[shell\\]\n", "[shell]\npersistent = true\n");
    std::ofstream(src / "manifest.toml") << manifest;
    shell_adapter("keeper", src);
  }

  std::optional<std::uint32_t> launched(const std::string& owner, const std::string& id) {
    auto lp = store::shellinfo::launch_pid(t_.home / "vunery" / owner / "shells" / id);
    if (!lp || lp->pid == 0 || !platform::proc::can_open(lp->pid)) return std::nullopt;
    return lp->pid;
  }
};

TEST_F(PersistentShellE2e, ComesBackWhenTheDaemonRestarts) {
  persistent_bash();
  owner("alice", "online");
  auto spawned = qel({"shell", "spawn", "keeper", "--owner", "alice"});
  ASSERT_EQ(spawned.code, 0) << spawned.err << logs();
  auto first = launched("alice", "keeper-0");
  ASSERT_TRUE(first);

  // The daemon is killed, and its hosted shell goes with it.
  stop_daemon(true);
  const auto before = logs().size();
  ASSERT_TRUE(eventually([&] { return !platform::proc::can_open(*first); }, 10s));
  start_daemon();

  ASSERT_TRUE(eventually([&] { return logs().find("SHELL_BOOT_RESTORED:alice/keeper-0", before) != std::string::npos; },
                         30s))
      << logs();
  ASSERT_TRUE(eventually([&] { return hosted("alice/shells/keeper-0"); }, 10s));
  auto second = launched("alice", "keeper-0");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // The restored shell takes records again, under its new link token.
  TerminalWatch screen("alice/shells/keeper-0");
  ASSERT_EQ(screen.error(), "");
  auto sent = qel({"shell", "send", "keeper-0", "back again", "--owner", "alice"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_TRUE(screen.seen("back again")) << screen.output();
}

TEST_F(PersistentShellE2e, ComesBackWhenItsOwnerComesOnline) {
  persistent_bash();
  owner("bob", "offline");
  // An instance that has never run, owned by an endpoint that is not live.
  ASSERT_TRUE(store::shellinfo::create_shell(t_.home / "vunery", "bob", "keeper", std::nullopt));
  ASSERT_TRUE(eventually([&] { return logs().find("BRAIN_UP") != std::string::npos; }, 30s)) << logs();
  std::this_thread::sleep_for(6s);  // at least one owner-online scan while bob is down
  EXPECT_FALSE(launched("bob", "keeper-0"));
  EXPECT_EQ(logs().find("keeper-0"), std::string::npos) << logs();

  ASSERT_TRUE(store::info_json::set_status(t_.home / "vunery" / "bob", "online"));
  ASSERT_TRUE(
      eventually([&] { return logs().find("SHELL_OWNER_ONLINE_RESTORED:bob/keeper-0") != std::string::npos; }, 30s))
      << logs();
  EXPECT_TRUE(eventually([&] { return hosted("bob/shells/keeper-0"); }, 10s));
  EXPECT_TRUE(launched("bob", "keeper-0"));
}

}  // namespace
}  // namespace qel::e2e
