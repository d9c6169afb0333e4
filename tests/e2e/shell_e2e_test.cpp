// A shell endpoint end to end against a real `qel node run` on a temporary state
// home: the daemon hosts a bash shell in a terminal, a channel record delivered into
// its standard input makes it act, it is closed and relaunched, and its teardown takes
// its whole process tree; a directly started shell is launched by the daemon over the
// drive pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "client/shell/shell_close.hpp"
#include "client/shell/shell_instances.hpp"
#include "client/shell/shell_launch.hpp"
#include "daemon/shellhost/shell_link.hpp"
#include "client/shell/shell_spawn.hpp"
#include "daemon/shellhost/tunnel_hub.hpp"
#include "e2e/e2e_home.hpp"
#include "support/reap.hpp"
#include "platform/fs/fs.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/process.hpp"
#include "runtime/manifest/record_toml.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path repo_adapters() { return fs::path(QEL_TEST_FIXTURES).parent_path().parent_path().parent_path() / "adapters"; }

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  return e2e::eventually(cond, limit, 25ms);
}

using e2e::slurp;

bool gone(std::uint32_t pid) { return !platform::proc::can_open(pid); }

class ShellE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env());
    t_.export_env({{"PATH", e2e::path_with_qel_first()}});
    platform::ignore_sigpipe();
    vunery_ = store::perch::vunery_dir();
    fs::create_directories(vunery_);

    platform::SpawnOptions o;
    o.program = QEL_BINARY;
    o.args = {"node", "run"};
    o.stdout_fd = -1;
    log_ = dir_ / "daemon.log";
    log_fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    o.stdout_fd = log_fd_;
    o.stderr_fd = log_fd_;
    o.new_process_group = true;
    auto c = platform::spawn(o);
    ASSERT_TRUE(c) << c.error().text;
    daemon_.emplace(std::move(*c));
    ASSERT_TRUE(wait_for([] { return static_cast<bool>(client::ipc::connect_local_socket(client::broker_socket_name())); }))
        << slurp(log_);
    ASSERT_TRUE(wait_for([] { return static_cast<bool>(client::ipc::connect_local_socket(client::drive_socket_name())); }))
        << slurp(log_);
  }

  void TearDown() override {
    qel::test::stop_daemon_group(daemon_, 5s);
    t_.sweep();  // hosted shells run in sessions of their own, outside the daemon's group
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  void register_adapter(const std::string& name, const fs::path& source) {
    runtime::registry::AdapterRecord rec{name, runtime::manifest::AdapterKind::Shell,
                                         runtime::registry::RecordMode::Pointer, source.string(), 1, true};
    auto dir = store::perch::adapters_dir() / name;
    fs::create_directories(dir);
    ASSERT_TRUE(platform::fs::write_file(dir / "record.toml", *runtime::manifest_doc::write_adapter_record(rec)));
  }

  void make_owner(const std::string& owner) {
    auto dir = vunery_ / owner;
    fs::create_directories(dir);
    ASSERT_TRUE(store::info_json::write(dir, store::InfoJson::make(owner, "2026-01-01T00:00:00Z", 1, "", "live_agent")));
  }

  // The shell binary's bind: the instance holding its token goes online.
  void bind(const std::string& owner, const std::string& id) {
    auto tok = client::shellhost::read_link_token(store::perch::shell_dir(vunery_, owner, id));
    ASSERT_TRUE(tok);
    ASSERT_TRUE(client::shellhost::bind_online_by_link_token(vunery_, *tok));
  }

  std::string run(const std::string& owner, const std::string& id, const std::string& cmd) {
    auto [reply, outcome] = shelllink::serve_action(vunery_, {owner, id, "cmd", {"run", cmd}, "op"});
    EXPECT_EQ(reply.outcome, "ok") << reply.detail;
    return reply.detail;
  }

  // No network for this node: the daemon runs without its mesh endpoint.
  e2e::TempHome t_{"qel-shell-e2e"};
  const fs::path &dir_ = t_.root, &home_ = t_.home;
  fs::path vunery_, log_;
  int log_fd_ = -1;
  std::optional<platform::ChildProcess> daemon_;
};

TEST_F(ShellE2eTest, ABashShellEndpointLivesAndDiesUnderTheDaemon) {
  register_adapter("bash", repo_adapters() / "bash");
  make_owner("alice");
  auto id = store::shellinfo::create_shell(vunery_, "alice", "bash", std::string("term"));
  ASSERT_TRUE(id);
  auto resolved = client::shelllink::resolve_shell(vunery_, "alice", "term");
  ASSERT_TRUE(resolved) << resolved.error().text();
  auto adapter_dir = client::shellhost::adapter_dir_of(store::perch::adapters_dir(), "bash");
  auto dir = store::perch::shell_dir(vunery_, "alice", *id);

  // Spawn: hosted by the daemon's broker, with a fresh owner-only token.
  auto pid = client::shellhost::spawn_shell_process(vunery_, "alice", *id, "bash", adapter_dir, resolved->shell);
  ASSERT_TRUE(pid) << pid.error() << "\n" << slurp(log_);
  ASSERT_NE(*pid, 0u);
  EXPECT_EQ(fs::status(dir / "link.token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store::shellinfo::launch_pid(dir)->pid, *pid);
  bind("alice", *id);

  // A record delivered into the shell's standard input makes it act.
  auto out = dir_ / "hello.txt";
  auto detail = run("alice", "term", "echo \"from $((6*7))\" > '" + out.string() + "' && echo done >> '" + out.string() + "'");
  if (detail.find("no operation ledger in this broker") != std::string::npos)
    GTEST_SKIP() << "this daemon's broker keeps no operation ledger, so it applies no terminal input: " << detail;
  EXPECT_EQ(detail, "spooled op=run at " + *id + "; 1 frame(s) via stdin");
  ASSERT_TRUE(wait_for([&] { return slurp(out) == "from 42\ndone\n"; })) << slurp(out);

  // Close: the goodbye record ends it, the token is retired, the record flips offline.
  auto first_token = *client::shellhost::read_link_token(dir);
  auto kept = client::shellhost::close_shell(vunery_, "alice", *id, resolved->shell);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(gone(*pid));
  EXPECT_EQ(slurp(dir / "link.token.retired"), first_token);
  EXPECT_EQ(store::shellinfo::read_info(dir)->status, "offline");

  // Relaunch: a new binary with a new token, acting on records again.
  auto relinked = client::shellhost::relaunch_shell(true, vunery_, "alice", "term", false);
  ASSERT_TRUE(relinked) << relinked.error().text();
  EXPECT_NE(relinked->pid, *pid);
  EXPECT_NE(*client::shellhost::read_link_token(dir), first_token);
  bind("alice", *id);
  auto pidfile = dir_ / "grandchild.pid";
  run("alice", "term", "nohup sleep 300 >/dev/null 2>&1 & echo $! > '" + pidfile.string() + "'");
  ASSERT_TRUE(wait_for([&] { return slurp(pidfile).ends_with("\n"); }));
  auto grandchild = static_cast<std::uint32_t>(std::stoul(slurp(pidfile)));
  EXPECT_FALSE(gone(grandchild));

  // Teardown by the process tree: the shell and what it started are gone.
  kept = client::shellhost::close_shell(vunery_, "alice", *id, std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(wait_for([&] { return gone(relinked->pid) && gone(grandchild); }, 5s));
}

TEST_F(ShellE2eTest, TheDaemonLaunchesADirectlyStartedShellOverTheDrivePipe) {
  auto src = dir_ / "sleeper";
  fs::create_directories(src);
  ASSERT_TRUE(platform::fs::write_file(src / "manifest.toml",
                                       "[adapter]\nname = \"sleeper\"\nkind = \"shell\"\nversion = \"1\"\n"
                                       "min_qel_core_version = \"0.1\"\n[shell]\nspawn = \"sleep 300\"\n"
                                       "[shell.tunnel]\nenable = true\n"));
  register_adapter("sleeper", src);
  make_owner("bob");
  auto id = store::shellinfo::create_shell(vunery_, "bob", "sleeper", std::nullopt);
  ASSERT_TRUE(id);
  auto resolved = client::shelllink::resolve_shell(vunery_, "bob", *id);
  ASSERT_TRUE(resolved);

  auto out = client::shellhost::launch_shell(true, vunery_, "bob", *id, "sleeper", std::nullopt, resolved->shell);
  ASSERT_EQ(out.kind, client::shellhost::LaunchOutcome::Kind::Launched) << out.text << "\n" << slurp(log_);
  // The binary is the daemon's child, not this process's.
  auto stat = slurp("/proc/" + std::to_string(out.pid) + "/stat");
  auto ppid = std::stoul(stat.substr(stat.rfind(')') + 4));
  EXPECT_EQ(ppid, static_cast<unsigned long>(daemon_->pid()));

  // A second launch of the live instance stands down in the daemon.
  auto again = client::shellhost::launch_shell(true, vunery_, "bob", *id, "sleeper", std::nullopt, resolved->shell);
  ASSERT_EQ(again.kind, client::shellhost::LaunchOutcome::Kind::Launched);
  EXPECT_EQ(again.pid, out.pid);

  auto kept = client::shellhost::close_shell(vunery_, "bob", *id, resolved->shell);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(wait_for([&] { return gone(out.pid); }, 5s));
}

}  // namespace
}  // namespace qel::daemon
