// A shell instance's whole life on a real broker: spawn in a terminal with a parked
// token, a channel record typed into it and acted on, close, relink, and the teardown
// of its process tree; and the direct start handed to the daemon over the drive pipe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_close.hpp"
#include "client/shell/shell_instances.hpp"
#include "client/shell/shell_launch.hpp"
#include "daemon/shellhost/shell_link.hpp"
#include "client/shell/shell_spawn.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "store/db/spool.hpp"
#include "support/files.hpp"

namespace qel::daemon::testing {
namespace {

using qel::test::slurp;

class BashShellTest : public ShellHomeTest {
 protected:
  void SetUp() override {
    ShellHomeTest::SetUp();
    start_broker();
    start_drive();
    start_tunnel();
    register_adapter("bash", repo_adapters_dir() / "bash");
    make_owner("alice");
    id_ = make_shell("alice", "bash");
    auto r = shelllink::resolve_shell(vunery_, "alice", id_);
    ASSERT_TRUE(r) << r.error().text();
    shell_ = r->shell;
    adapter_dir_ = (repo_adapters_dir() / "bash").string();
  }

  std::uint32_t spawn() {
    auto pid = client::shellhost::spawn_shell_process(vunery_, "alice", id_, "bash", adapter_dir_, shell_);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error());
    return pid ? *pid : 0;
  }

  // What the shell binary's bind does: the instance holding the token goes online.
  void bind() {
    auto tok = client::shellhost::read_link_token(shell_dir("alice", id_));
    ASSERT_TRUE(tok);
    ASSERT_TRUE(client::shellhost::bind_online_by_link_token(vunery_, *tok));
  }

  std::string run(const std::string& cmd) {
    auto [reply, outcome] = shelllink::serve_action(vunery_, {"alice", id_, "cmd", {"run", cmd}, "op-1"});
    EXPECT_EQ(reply.outcome, "ok") << reply.detail;
    return reply.detail;
  }

  std::string id_;
  runtime::manifest::Shell shell_;
  std::optional<std::string> adapter_dir_;
};

TEST_F(BashShellTest, SpawnParksATokenAndTheShellActsOnADeliveredRecord) {
  auto pid = spawn();
  ASSERT_NE(pid, 0u);
  bind();
  auto dir = shell_dir("alice", id_);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "link.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto token = client::shellhost::read_link_token(dir);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  EXPECT_FALSE(fs::exists(dir / "link.token.retired"));

  auto launch = store::shellinfo::launch_pid(dir);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->pid, pid);
  EXPECT_TRUE(launch->started_at.has_value());

  auto out = dir_ / "out.txt";
  auto detail = run("printf '%s' \"hello $((6*7))\" > '" + out.string() + "'");
  EXPECT_EQ(detail, "spooled op=run at " + id_ + "; 1 frame(s) via stdin");
  ASSERT_TRUE(wait_for([&] { return slurp(out) == "hello 42"; })) << slurp(out);

  // The row was marked delivered once the broker applied it.
  auto rows = store::spool::list_undelivered(dir);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // State carries over between commands, as in any shell.
  run("cd '" + dir_.string() + "'");
  run("pwd > where.txt");
  ASSERT_TRUE(wait_for([&] { return slurp(dir_ / "where.txt") == dir_.string() + "\n"; }));
}

TEST_F(BashShellTest, ARecordWithAForgedTagIsRefused) {
  ASSERT_NE(spawn(), 0u);
  auto out = dir_ / "forged.txt";
  auto wrong = shelllink::link_key("00000000000000000000000000000000");
  auto record = shelllink::encode_command_record("alice", "run", "{\"cmd\":\"touch " + out.string() + "\"}");
  ASSERT_TRUE(client::shellhost::spool_to_shell(vunery_, "alice", id_, shelllink::tag_record(wrong, record)));
  auto good = dir_ / "good.txt";
  auto tok = client::shellhost::read_link_token(shell_dir("alice", id_));
  record = shelllink::encode_command_record("alice", "run", "{\"cmd\":\"touch " + good.string() + "\"}");
  ASSERT_TRUE(client::shellhost::spool_to_shell(vunery_, "alice", id_, shelllink::tag_record(shelllink::link_key(*tok), record)));
  auto n = shelllink::deliver_via_daemon(vunery_, "alice", id_);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  ASSERT_TRUE(wait_for([&] { return fs::exists(good); }));
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(BashShellTest, CloseSaysGoodbyeRetiresTheTokenAndRelinkStartsAFreshBinary) {
  auto first = spawn();
  ASSERT_NE(first, 0u);
  bind();
  auto dir = shell_dir("alice", id_);
  auto first_token = *client::shellhost::read_link_token(dir);

  // Relink of an online shell without force touches nothing.
  auto again = client::shellhost::relaunch_shell(true, vunery_, "alice", id_, false);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<client::ShellActionError::AlreadyOnline>());

  auto kept = client::shellhost::close_shell(vunery_, "alice", id_, shell_);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept);
  EXPECT_TRUE(pid_gone(first));
  EXPECT_FALSE(fs::exists(dir / "link.token"));
  EXPECT_EQ(slurp(dir / "link.token.retired"), first_token);
  EXPECT_EQ(store::shellinfo::read_info(dir)->status, "offline");
  EXPECT_EQ(store::shellinfo::launch_pid(dir)->pid, 0u);
  // The close record went into the spool and was delivered.
  EXPECT_TRUE(store::spool::list_undelivered(dir)->empty());

  auto relinked = client::shellhost::relaunch_shell(true, vunery_, "alice", id_, false);
  ASSERT_TRUE(relinked) << relinked.error().text();
  bind();
  EXPECT_NE(relinked->pid, 0u);
  EXPECT_NE(relinked->pid, first);
  EXPECT_EQ(store::shellinfo::launch_pid(dir)->pid, relinked->pid);
  auto second_token = client::shellhost::read_link_token(dir);
  ASSERT_TRUE(second_token);
  EXPECT_NE(*second_token, first_token);
  // The closed binary's token no longer finds the instance.
  EXPECT_FALSE(client::shellhost::find_shell_by_link_token(vunery_, first_token));
  EXPECT_TRUE(client::shellhost::find_shell_by_link_token(vunery_, *second_token));

  auto out = dir_ / "after.txt";
  run("echo relinked > '" + out.string() + "'");
  ASSERT_TRUE(wait_for([&] { return slurp(out) == "relinked\n"; }));
}

TEST_F(BashShellTest, ForcedRelinkStopsTheOnlineBinaryFirst) {
  auto first = spawn();
  bind();
  auto r = client::shellhost::relaunch_shell(true, vunery_, "alice", id_, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(wait_for([&] { return pid_gone(first); }, 3s));
  EXPECT_NE(r->pid, first);
  EXPECT_FALSE(pid_gone(r->pid));
}

TEST_F(BashShellTest, ASecondStartOfAHostedBinaryStandsDownAndKeepsItsToken) {
  auto pid = spawn();
  ASSERT_NE(pid, 0u);
  auto token = client::shellhost::read_link_token(shell_dir("alice", id_));
  // Not bound, so not online: the relink goes ahead and finds the live session.
  auto r = client::shellhost::relaunch_shell(true, vunery_, "alice", id_, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pid, pid);
  EXPECT_EQ(client::shellhost::read_link_token(shell_dir("alice", id_)), token);
}

TEST_F(BashShellTest, TeardownKillsTheWholeProcessTree) {
  auto pid = spawn();
  ASSERT_NE(pid, 0u);
  bind();
  auto pidfile = dir_ / "child.pid";
  // A grandchild that ignores hang-ups and outlives a graceful exit of its parent.
  run("nohup sleep 300 >/dev/null 2>&1 & echo $! > '" + pidfile.string() + "'");
  ASSERT_TRUE(wait_for([&] { return !slurp(pidfile).empty(); }));
  auto child = static_cast<std::uint32_t>(std::stoul(slurp(pidfile)));
  ASSERT_FALSE(pid_gone(child));

  // No [shell] table known: no goodbye, no grace; the recorded tree is killed.
  auto kept = client::shellhost::close_shell(vunery_, "alice", id_, std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(wait_for([&] { return pid_gone(pid) && pid_gone(child); }, 5s));
}

TEST_F(BashShellTest, AShellWithoutAHostedSessionLeavesItsRowsPending) {
  auto tok = client::shellhost::mint_link_token();
  ASSERT_TRUE(client::shellhost::park_link_token(shell_dir("alice", id_), tok));
  auto rec = shelllink::tag_record(shelllink::link_key(tok), shelllink::encode_text_record("alice", "hi"));
  ASSERT_TRUE(client::shellhost::spool_to_shell(vunery_, "alice", id_, rec));
  auto n = shelllink::deliver_via_daemon(vunery_, "alice", id_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "no broker session for alice/shells/" + id_ + " (shell offline?)");
  EXPECT_EQ(store::spool::list_undelivered(shell_dir("alice", id_))->size(), 1u);
}

// ---- direct starts through the drive pipe's launch exchange ----

class RelayShellTest : public ShellHomeTest {
 protected:
  void SetUp() override {
    ShellHomeTest::SetUp();
    start_drive();
    start_tunnel();
    register_manifest("sleeper", shell_manifest("sleeper", "spawn = \"sleep 300\"\ncommand_receipt = \"relay\"\n"));
    make_owner("bob");
    id_ = make_shell("bob", "sleeper", "nap");
  }
  std::string id_;
};

TEST_F(RelayShellTest, TheDaemonLaunchesAndASecondRequestStandsDown) {
  auto r = shelllink::resolve_shell(vunery_, "bob", "nap");
  ASSERT_TRUE(r);
  auto out = client::shellhost::launch_shell(true, vunery_, "bob", id_, "sleeper", std::nullopt, r->shell);
  ASSERT_EQ(out.kind, client::shellhost::LaunchOutcome::Kind::Launched) << out.text;
  EXPECT_FALSE(pid_gone(out.pid));
  EXPECT_EQ(store::shellinfo::launch_pid(shell_dir("bob", id_))->pid, out.pid);

  // The instance is not online (never bound), but its launch is alive: no second one.
  auto second = drivehub::await_launch_ack(drive_socket_name(), "bob", "nap", vunery_);
  ASSERT_EQ(second.kind, client::drivehub::LaunchRouteOutcome::Kind::Launched) << second.text;
  EXPECT_EQ(second.pid, out.pid);

  auto kept = client::shellhost::close_shell(vunery_, "bob", id_, r->shell);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(wait_for([&] { return pid_gone(out.pid); }, 3s));
}

TEST_F(RelayShellTest, LaunchRefusals) {
  using K = client::drivehub::LaunchRouteOutcome::Kind;
  auto foreign = drivehub::await_launch_ack(drive_socket_name(), "bob", id_, dir_ / "elsewhere" / "vunery");
  EXPECT_EQ(foreign.kind, K::NotAccepted);
  EXPECT_EQ(foreign.text.rfind("LAUNCH_REFUSED_FOREIGN_HOME: this daemon serves vunery " + vunery_.string(), 0), 0u)
      << foreign.text;

  auto unknown = drivehub::await_launch_ack(drive_socket_name(), "bob", "nobody", vunery_);
  EXPECT_EQ(unknown.kind, K::NotAccepted);
  EXPECT_EQ(unknown.text,
            "LAUNCH_REFUSED_UNRESOLVED: bob/nobody does not resolve to a launchable instance here (no such instance "
            "for that owner)");

  register_manifest("typed", shell_manifest("typed", "spawn = \"sleep 1\"\ncommand_receipt = \"stdin\"\n"));
  auto typed = make_shell("bob", "typed");
  auto receipt = drivehub::await_launch_ack(drive_socket_name(), "bob", typed, vunery_);
  EXPECT_EQ(receipt.kind, K::NotAccepted);
  EXPECT_EQ(receipt.text.rfind("LAUNCH_REFUSED_RECEIPT: bob/" + typed, 0), 0u) << receipt.text;

  // The same home named through another spelling is the same home.
  auto alias = dir_ / "home" / "." / "vunery";
  auto same = drivehub::await_launch_ack(drive_socket_name(), "bob", id_, alias);
  EXPECT_EQ(same.kind, K::Launched) << same.text;
  client::shellhost::kill_recorded_shell(shell_dir("bob", id_));
}

TEST_F(RelayShellTest, NoDaemonMeansTheLaunchRunsHere) {
  drive_listener_->shutdown();
  drive_thread_.join();
  auto r = shelllink::resolve_shell(vunery_, "bob", id_);
  ASSERT_TRUE(r);
  auto route = drivehub::await_launch_ack(drive_socket_name(), "bob", id_, vunery_);
  EXPECT_EQ(route.kind, client::drivehub::LaunchRouteOutcome::Kind::NotAccepted);
  EXPECT_EQ(route.text.rfind("LAUNCH_ROUTE_NO_DAEMON: no daemon answered the drive control socket (", 0), 0u);
  auto out = client::shellhost::launch_shell(true, vunery_, "bob", id_, "sleeper", std::nullopt, r->shell);
  ASSERT_EQ(out.kind, client::shellhost::LaunchOutcome::Kind::Launched) << out.text;
  client::shellhost::kill_recorded_shell(shell_dir("bob", id_));
  EXPECT_TRUE(wait_for([&] { return pid_gone(out.pid); }, 3s));
}

TEST_F(RelayShellTest, ADaemonThatNeverAcksIsUnanswered) {
  auto l = client::ipc::bind_local_listener("qel-daemon-drive-silent.sock");
  ASSERT_TRUE(l);
  std::optional<platform::LocalStream> held;
  std::thread t([&] {
    auto s = l->accept();
    if (s) held = std::move(*s);
  });
  auto out = drivehub::await_launch_ack("qel-daemon-drive-silent.sock", "bob", id_, vunery_, 300ms);
  EXPECT_EQ(out.kind, client::drivehub::LaunchRouteOutcome::Kind::Unanswered);
  EXPECT_EQ(out.text.rfind("LAUNCH_ROUTE_UNANSWERED: no launch ack within ", 0), 0u);
  t.join();
  if (held) held->shutdown_both();
  l->shutdown();
}

TEST_F(RelayShellTest, HttpReceiptIsRefusedBeforeAnyTokenIsParked) {
  register_manifest("web", shell_manifest("web", "spawn = \"sleep 1\"\ncommand_receipt = \"http\"\n"));
  auto id = make_shell("bob", "web");
  auto r = shelllink::resolve_shell(vunery_, "bob", id);
  ASSERT_TRUE(r);
  auto pid = client::shellhost::spawn_shell_process(vunery_, "bob", id, "web", std::nullopt, r->shell);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(),
            "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode never falls back "
            "silently)");
  EXPECT_FALSE(fs::exists(shell_dir("bob", id) / "link.token"));
}

TEST_F(RelayShellTest, PrepareSpawnRetiresTheOldTokenAndRetagsPendingRows) {
  auto dir = shell_dir("bob", id_);
  auto first = client::shellhost::prepare_spawn(vunery_, "bob", id_, "sleeper", std::nullopt, "sleep {id} {perch_dir}");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (std::vector<std::string>{"sleep", id_, dir.string()}));
  auto tok1 = *client::shellhost::read_link_token(dir);
  auto rec = shelllink::encode_text_record("bob", "parked");
  ASSERT_TRUE(client::shellhost::spool_to_shell(vunery_, "bob", id_, shelllink::tag_record(shelllink::link_key(tok1), rec)));

  auto second = client::shellhost::prepare_spawn(vunery_, "bob", id_, "sleeper", std::nullopt, "sleep 1");
  ASSERT_TRUE(second);
  auto tok2 = *client::shellhost::read_link_token(dir);
  EXPECT_NE(tok1, tok2);
  EXPECT_EQ(slurp(dir / "link.token.retired"), tok1);
  auto rows = store::spool::list_undelivered(dir);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(shelllink::verifies(shelllink::link_key(tok2), rows->front().body));

  // Expansion failures come after the token is parked.
  auto empty = client::shellhost::prepare_spawn(vunery_, "bob", id_, "sleeper", std::nullopt, "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty spawn command");
  auto missing = client::shellhost::prepare_spawn(vunery_, "bob", id_, "sleeper", std::nullopt, "run {adapter_dir}/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no value for substitution key {adapter_dir} in command: run {adapter_dir}/x");
  EXPECT_NE(*client::shellhost::read_link_token(dir), tok2);
}

TEST_F(RelayShellTest, ADirectlyStartedShellDoesNotInheritTheLaunchersIdentity) {
  register_manifest("envdump", shell_manifest("envdump", "spawn = \"sh -c {perch_dir}/../../../../../dump.sh\"\n"));
  auto script = dir_ / "dump.sh";
  ASSERT_TRUE(platform::fs::write_file(script, "#!/bin/sh\nenv > \"$0.out\"\n"));
  ::chmod(script.c_str(), 0755);
  auto id = make_shell("bob", "envdump");
  auto r = shelllink::resolve_shell(vunery_, "bob", id);
  ASSERT_TRUE(r);
  ::setenv("QEL_AGENT_ID", "bob", 1);
  ::setenv("QEL_ENDPOINT_ID", "bob", 1);
  auto pid = client::shellhost::spawn_shell_process(vunery_, "bob", id, "envdump", std::nullopt, r->shell);
  ::unsetenv("QEL_AGENT_ID");
  ::unsetenv("QEL_ENDPOINT_ID");
  ASSERT_TRUE(pid) << pid.error();
  auto out = fs::path(script.string() + ".out");
  ASSERT_TRUE(wait_for([&] { return slurp(out).find("QEL_HOME=") != std::string::npos; }));
  auto env = slurp(out);
  EXPECT_EQ(env.find("QEL_AGENT_ID="), std::string::npos);
  EXPECT_EQ(env.find("QEL_ENDPOINT_ID="), std::string::npos);
}

}  // namespace
}  // namespace qel::daemon::testing
