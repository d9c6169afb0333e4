// Shells that come back by themselves: the boot and owner-online restores of
// persistent shells, the healing of stale online records, the wakers that watch an
// offline shell (revival on 86, give-up after six crashes, stop), and the revival's
// choice between a local relaunch and a wake forwarded to another node.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/shell/shell_close.hpp"
#include "client/shell/shell_waker.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "daemon/shellhost/shell_restore.hpp"
#include "platform/proc/process.hpp"
#include "store/perch/info_json.hpp"
#include "support/files.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::daemon::testing {
namespace {

using namespace std::chrono_literals;

class ShellRestoreTest : public ShellHomeTest {
 protected:
  void TearDown() override {
    // Whatever a test left running: every recorded shell binary.
    for (const auto& owner : store::perch::list_endpoint_names(vunery_))
      for (auto& [id, info] : store::shellinfo::list_shells(vunery_, owner))
        client::shellhost::kill_recorded_shell(shell_dir(owner, id));
    ShellHomeTest::TearDown();
  }

  // A directly started shell adapter; `extra` goes into its [shell] table, `wake` (a
  // shell script) becomes its wake_command.
  void adapter(const std::string& name, const std::string& extra, const std::string& wake = "") {
    auto src = dir_ / "src" / name;
    fs::create_directories(src);
    std::string body = "spawn = \"sleep 300\"\ncommand_receipt = \"relay\"\n" + extra;
    if (!wake.empty()) {
      ASSERT_TRUE(platform::fs::write_file(src / "wake.sh", wake));
      body += "wake_command = \"sh {adapter_dir}/wake.sh\"\n";
    }
    ASSERT_TRUE(platform::fs::write_file(src / "manifest.toml", shell_manifest(name, body)));
    register_adapter(name, src);
  }

  void owner(const std::string& name, const std::string& status) {
    auto dir = make_owner(name);
    ASSERT_TRUE(store::info_json::set_status(dir, status));
  }

  std::optional<std::uint32_t> running_pid(const std::string& owner, const std::string& id) {
    auto lp = store::shellinfo::launch_pid(shell_dir(owner, id));
    if (!lp || lp->pid == 0 || pid_gone(lp->pid)) return std::nullopt;
    return lp->pid;
  }

  std::vector<runtime::adapters::LoadedAdapter> loaded() { return runtime::adapters::load_all_adapters(store::perch::adapters_dir()); }
};

TEST_F(ShellRestoreTest, PersistentShellsComeBackWithTheirOwners) {
  adapter("keeper", "persistent = true\n");
  adapter("plain", "");
  adapter("broken", "persistent = true\n");
  // A spawn that cannot start: its error is written as it is.
  ASSERT_TRUE(platform::fs::write_file(dir_ / "src" / "broken" / "manifest.toml",
                                       shell_manifest("broken", "spawn = \"/nonexistent/qel-shell\"\npersistent = true\n")));
  owner("up", "online");
  owner("down", "offline");
  auto kept = make_shell("up", "keeper");
  auto plain = make_shell("up", "plain");
  auto bad = make_shell("up", "broken");
  auto later = make_shell("down", "keeper");
  const auto root = store::perch::adapters_dir();

  std::map<std::string, bool> liveness;
  EXPECT_EQ(shellboot::owners_come_online(liveness, vunery_), (std::vector<std::string>{"up"}));
  ::testing::internal::CaptureStderr();
  shellboot::boot_pass(vunery_, loaded(), root);
  auto boot = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(boot.starts_with("SHELL_BOOT_RESTORE_FAIL:up/" + bad + ": ")) << boot;
  EXPECT_NE(boot.find("\nSHELL_BOOT_RESTORED:up/" + kept + "\n"), std::string::npos) << boot;
  EXPECT_EQ(boot.find(plain), std::string::npos) << boot;
  EXPECT_EQ(boot.find("down/"), std::string::npos) << boot;
  auto first = running_pid("up", kept);
  ASSERT_TRUE(first);
  EXPECT_FALSE(running_pid("up", plain));
  EXPECT_FALSE(running_pid("down", later));

  // A second pass finds it running and leaves it.
  ::testing::internal::CaptureStderr();
  shellboot::restore_at_boot(vunery_, loaded(), root, "up", nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("SHELL_BOOT_RESTORED"), std::string::npos);
  EXPECT_EQ(running_pid("up", kept), first);

  // The owner that comes online gets its shells once; staying online brings nothing more.
  shellboot::WakerTable table;
  ASSERT_TRUE(store::info_json::set_status(vunery_ / "down", "online"));
  ::testing::internal::CaptureStderr();
  shellboot::owner_online_pass(vunery_, loaded(), root, liveness, table);
  shellboot::owner_online_pass(vunery_, loaded(), root, liveness, table);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SHELL_OWNER_ONLINE_RESTORED:down/" + later + "\n");
  EXPECT_TRUE(running_pid("down", later));
}

TEST_F(ShellRestoreTest, AnOnlineRecordOverAGoneProcessIsHealed) {
  adapter("plain", "");
  owner("up", "online");
  auto id = make_shell("up", "plain");
  auto done = platform::spawn({.program = "/bin/true", .null_stdio = true});
  ASSERT_TRUE(done);
  auto dead_pid = static_cast<std::uint32_t>(done->pid());
  ASSERT_TRUE(done->wait());
  ASSERT_TRUE(store::shellinfo::record_launch(shell_dir("up", id), dead_pid, 1));
  auto info = *store::shellinfo::read_info(shell_dir("up", id));
  info.status = "online";
  ASSERT_TRUE(store::shellinfo::write_info(shell_dir("up", id), info));

  shellboot::WakerTable table;
  ::testing::internal::CaptureStderr();
  shellboot::waker_pass(vunery_, loaded(), store::perch::adapters_dir(), table, {});
  shellboot::waker_pass(vunery_, loaded(), store::perch::adapters_dir(), table, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SHELL_RECORD_HEALED:up/" + id + ": online -> offline\n");
  EXPECT_EQ(store::shellinfo::read_info(shell_dir("up", id))->status, "offline");
}

TEST_F(ShellRestoreTest, AWatcherThatExitsWith86RevivesTheShell) {
  adapter("woken", "", "exit 86\n");
  adapter("silent", "");  // no wake_command: never watched
  owner("up", "online");
  auto id = make_shell("up", "woken");
  auto quiet = make_shell("up", "silent");
  shellboot::WakerTable table;
  ::testing::internal::CaptureStderr();
  shellboot::waker_pass(vunery_, loaded(), store::perch::adapters_dir(), table, {});
  EXPECT_TRUE(wait_for([&] { return running_pid("up", id).has_value(); }, 10s));
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard g(table.mu);
    return table.entries.size() == 1 && table.entries.begin()->second.done->load();
  }));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SHELL_WAKE:up/" + id + ": relaunched pid=" + std::to_string(*running_pid("up", id)) +
                     " (online at bind)"),
            std::string::npos)
      << err;
  std::lock_guard g(table.mu);
  EXPECT_FALSE(table.entries.contains({"up", quiet}));
}

TEST_F(ShellRestoreTest, SixCrashesInARowGiveUpUntilTheNextLaunch) {
  adapter("crashy", "", "exit 3\n");
  owner("up", "online");
  auto id = make_shell("up", "crashy");
  shellboot::WakerTable table;
  const shellboot::WakerBackoff fast{1ms, 1ms, 6};
  ::testing::internal::CaptureStderr();
  shellboot::waker_pass(vunery_, loaded(), store::perch::adapters_dir(), table, fast);
  ASSERT_TRUE(wait_for([&] { return fs::exists(client::shellboot::waker_gaveup_path(shell_dir("up", id))); }));
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard g(table.mu);
    return table.entries.begin()->second.done->load();
  }));
  shellboot::waker_pass(vunery_, loaded(), store::perch::adapters_dir(), table, fast);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "WAKER_GAVE_UP:up/" + id + ": 6 consecutive crash-exits (cleared by the next relink/launch)\n");
  std::lock_guard g(table.mu);
  EXPECT_TRUE(table.entries.empty());
}

TEST_F(ShellRestoreTest, StoppingAWakerEndsItsWatcherWithoutACrash) {
  adapter("watching", "", "exec sleep 300\n");
  owner("up", "online");
  auto id = make_shell("up", "watching");
  shellboot::WakerTable table;
  shellboot::waker_pass(vunery_, loaded(), store::perch::adapters_dir(), table, {});
  std::optional<client::shellboot::WakerRecord> rec;
  ASSERT_TRUE(wait_for([&] { return (rec = client::shellboot::read_waker_record(shell_dir("up", id))).has_value(); }));
  EXPECT_FALSE(pid_gone(rec->pid));
  shellboot::stop_waker(table, vunery_, "up", id);
  EXPECT_TRUE(wait_for([&] { return pid_gone(rec->pid); }, 5s));
  EXPECT_FALSE(fs::exists(client::shellboot::waker_gaveup_path(shell_dir("up", id))));
  EXPECT_FALSE(running_pid("up", id));
  std::lock_guard g(table.mu);
  EXPECT_TRUE(table.entries.empty());
}

TEST_F(ShellRestoreTest, RevivalRelaunchesHereOrForwardsTheWake) {
  adapter("plain", "");
  owner("dozy", "online");
  ASSERT_TRUE(store::info_json::set_rest_state(vunery_ / "dozy", "dormant", 1));
  auto id = make_shell("dozy", "plain");
  auto resolved = client::shelllink::resolve_shell(vunery_, "dozy", id);
  ASSERT_TRUE(resolved);
  const shellboot::WakeForward unused{[](std::string_view) -> std::optional<std::string> {
                                        ADD_FAILURE() << "a local owner is never forwarded";
                                        return std::nullopt;
                                      },
                                      {}};
  // A dormant owner stays dormant; the shell is relaunched once.
  auto r = shellboot::revive_shell(vunery_, "dozy", id, "plain", resolved->shell, unused);
  ASSERT_TRUE(r) << r.error();
  auto pid = running_pid("dozy", id);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*r, "owner dormant (left in place); relaunched pid=" + std::to_string(*pid) + " (online at bind)");
  auto again = shellboot::revive_shell(vunery_, "dozy", id, "plain", resolved->shell, unused);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "owner dormant (left in place); already relaunched pid=" + std::to_string(*pid) + " (online at bind)");
  EXPECT_EQ(store::info_json::read(vunery_ / "dozy")->rest_state, std::optional<std::string>("dormant"));

  // An owner without a perch here: the wake goes to its node, and the shell stays down.
  struct Case {
    std::optional<std::string> node;
    std::pair<std::string, bool> answer;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, false,
       "WAKE_NO_REACHABLE_INSTANCE:far: no instance of the owner on any reachable node — a fresh-spawn-to-wake rides "
       "the deferred instantiate-anywhere capability (the shell_wake_spawn_anywhere grant shape is its seam)"},
      {"n2", {"already awake", true}, true,
       "WAKE_FORWARDED:far@n2: already awake; this shell stays offline here (cross-node shell link lands at D8c)"},
      {"n2", {"refused or dropped (no reply)", false}, false,
       "WAKE_FORWARD_FAIL:far@n2: refused or dropped (no reply)"},
  };
  for (const auto& c : cases) {
    const shellboot::WakeForward f{[&](std::string_view) { return c.node; },
                                   [&](std::string_view, std::string_view) { return c.answer; }};
    auto out = shellboot::revive_shell(vunery_, "far", "plain-0", "plain", resolved->shell, f);
    EXPECT_EQ(out.has_value(), c.ok) << c.text;
    EXPECT_EQ(out ? *out : out.error(), c.text);
  }
  EXPECT_FALSE(fs::exists(vunery_ / "far"));
}

TEST_F(ShellRestoreTest, TheWakeGoesToTheOwnersMostRecentlyActiveNode) {
  auto inst = [](std::string node, wire::InstanceStatus st, std::optional<std::uint64_t> at) {
    wire::Instance i;
    i.node = std::move(node);
    i.status = st;
    i.last_active_ms = at;
    return i;
  };
  wire::RosterSnapshot first, second;
  first.by_id["far"] = {inst("aa", wire::InstanceStatus::Active, 100), inst("cc", wire::InstanceStatus::Offline, 900)};
  first.by_id["other"] = {inst("dd", wire::InstanceStatus::Active, 5000)};
  second.by_id["far"] = {inst("bb", wire::InstanceStatus::Dormant, 200), inst("ee", wire::InstanceStatus::Active, 200)};
  auto reg = store::perch::identity_dir() / "registry";
  fs::create_directories(reg);
  ASSERT_TRUE(platform::fs::write_file(reg / "a-home.json", wire::write_roster_snapshot(first)));
  ASSERT_TRUE(platform::fs::write_file(reg / "b-work.json", wire::write_roster_snapshot(second)));
  ASSERT_TRUE(platform::fs::write_file(reg / "c-broken.json", "{not json"));
  auto f = shellboot::system_wake_forward();
  EXPECT_EQ(f.choose("far"), std::optional<std::string>("bb"));
  EXPECT_EQ(f.choose("nobody"), std::nullopt);
  EXPECT_EQ(f.forward("far", "not-a-node"), (std::pair<std::string, bool>{"no dialable address for not-a-node", false}));
}

TEST(WakerBackoff, DoublesFromTheBaseUpToTheCeiling) {
  const shellboot::WakerBackoff b{1000ms, 60000ms, 6};
  struct Case {
    std::uint32_t attempts;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {{1, 1000ms}, {2, 2000ms}, {5, 16000ms}, {7, 60000ms}, {100, 60000ms}};
  for (const auto& c : cases) EXPECT_EQ(shellboot::waker_delay(b, c.attempts), c.want) << c.attempts;
  EXPECT_EQ(shellboot::waker_delay({1ms, 10ms, 6}, 64), 10ms);
}

}  // namespace
}  // namespace qel::daemon::testing
