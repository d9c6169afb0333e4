// Shell instance records: info.json and the launch record, naming, aliases, removal,
// and the liveness judgement of a recorded pid.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "store/perch/removal.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::daemon::testing {
namespace {

using namespace store;
using namespace store::shellinfo;

class ShellRecordsTest : public ShellHomeTest {};

TEST_F(ShellRecordsTest, RecordsReadInObjectAndArrayFormsAndWritePretty) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {R"({"type":"Shell","owner":"a","adapter_name":"bash","status":"offline"})", true, ""},
      {R"(["Shell","a","bash","online"])", true, ""},
      {R"(["Shell","a","bash","online","b"])", true, ""},
      {R"(["Shell","a"])", false, "invalid length 2"},
      {R"({"type":"Shell","owner":"a","adapter_name":"bash"})", false, "missing field `status`"},
      {R"({"type":"Shell","owner":"a","owner":"b","adapter_name":"x","status":"s"})", false, "duplicate field `owner`"},
  };
  for (auto& c : cases) {
    auto r = parse_shell_info(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
    }
  }
  ShellInfo info{"Shell", "alice", "bash", "online", "main"};
  EXPECT_EQ(shell_info_text(info),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"alice\",\n  \"adapter_name\": \"bash\",\n  \"status\": "
            "\"online\",\n  \"alias\": \"main\"\n}");
  auto launch = parse_shell_launch(R"([null,null,5])");
  ASSERT_TRUE(launch);
  EXPECT_FALSE(launch->pid);
  EXPECT_FALSE(parse_shell_launch(R"([1,2])"));
}

TEST_F(ShellRecordsTest, AShellRecordIsOnlyOneWhoseTypeIsExactlyShell) {
  auto dir = shell_dir("alice", "x");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(platform::fs::write_file(dir / "info.json", R"({"type":"shell","owner":"a","adapter_name":"b","status":"o"})"));
  EXPECT_FALSE(read_info(dir));
  make_owner("alice");  // a perch's own info.json is no shell record
  EXPECT_FALSE(read_info(vunery_ / "alice"));
}

TEST_F(ShellRecordsTest, NamesFillTheFirstGapAndAliasesStayUnique) {
  for (auto n : {"pwsh-0", "pwsh-01", "pwsh-x1", "pwsh-", "pwsh-3"})
    std::filesystem::create_directories(shell_dir("alice", n));
  ASSERT_TRUE(platform::fs::write_file(shell_dir("alice", "pwsh-0").parent_path() / "pwsh-2", ""));  // a file
  EXPECT_EQ(next_shell_name(vunery_, "alice", "pwsh"), "pwsh-2");
  EXPECT_EQ(next_shell_name(vunery_, "alice", "wsl:ubuntu"), "wsl-0");

  auto a = create_shell(vunery_, "bob", "bash", "main");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "bash-0");
  auto dup = create_shell(vunery_, "bob", "bash", "main");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "alias already in use: main");
  auto b = create_shell(vunery_, "bob", "bash", std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "bash-1");
  // An alias equal to another shell's name is in use; the same alias again is fine.
  EXPECT_FALSE(set_alias(vunery_, "bob", "main", "bash-1"));
  EXPECT_TRUE(set_alias(vunery_, "bob", "main", "main"));
  // A name wins over an alias; a reference that is not one segment is only an alias.
  ASSERT_TRUE(set_alias(vunery_, "bob", "bash-1", "../x"));
  EXPECT_EQ(find_shell(vunery_, "bob", "../x")->first, "bash-1");
  EXPECT_EQ(find_shell(vunery_, "bob", "bash-0")->first, "bash-0");
  auto listed = list_shells(vunery_, "bob");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "bash-0");

  auto gone = remove_shell(vunery_, "bob", "main");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "bash-0");
  EXPECT_FALSE(std::filesystem::exists(shell_dir("bob", "bash-0")));
  auto none = remove_shell(vunery_, "bob", "main");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no shell instance matches: main");
}

// The broker records how a shell's session ended into the shell's directory a moment
// after the shell's process is gone, which may be while a teardown removes it. Moved
// aside before it is removed, the tree is out of that writer's reach: its record, written
// between the move and the removal, creates nothing, and the removal is whole.
TEST_F(ShellRecordsTest, AShellMovedAsideForRemovalIsOutOfALateWritersReach) {
  auto made = create_shell(vunery_, "bob", "bash", std::nullopt);
  ASSERT_TRUE(made);
  const auto dir = shell_dir("bob", *made);
  ASSERT_TRUE(platform::fs::write_file(dir / "log", "x"));
  const auto aside = store::perch::move_aside_for_removal(dir);
  ASSERT_NE(aside, dir);
  EXPECT_FALSE(platform::fs::write_file_atomic(dir / "session-end.json", "{}\n", false));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(list_shells(vunery_, "bob").empty());
  EXPECT_FALSE(find_shell(vunery_, "bob", *made));
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);
  EXPECT_FALSE(ec) << ec.message();

  // remove_shell takes that road: the shell and its place aside are gone.
  auto again = create_shell(vunery_, "bob", "bash", std::nullopt);
  ASSERT_TRUE(again);
  auto gone = remove_shell(vunery_, "bob", *again);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(std::filesystem::exists(shell_dir("bob", *again)));
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / ".removing"));
}

TEST_F(ShellRecordsTest, LaunchRecordAndItsPlainPidFallback) {
  auto dir = shell_dir("alice", "s");
  std::filesystem::create_directories(dir);
  auto me = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(record_launch(dir, me, 1234));
  auto lp = launch_pid(dir);
  ASSERT_TRUE(lp);
  EXPECT_EQ(lp->pid, me);
  EXPECT_EQ(lp->started_at, platform::proc::creation_time(me));
  EXPECT_EQ(*platform::fs::read_file(dir / "shell.pid"), std::to_string(me));
  EXPECT_FALSE(pid_is_stale(dir));

  ShellInfo info{"Shell", "alice", "bash", "online", std::nullopt};
  EXPECT_TRUE(is_online(dir, info));

  ASSERT_TRUE(clear_launch_pid(dir));
  lp = launch_pid(dir);
  ASSERT_TRUE(lp);
  EXPECT_EQ(lp->pid, 0u);
  EXPECT_FALSE(lp->started_at);
  EXPECT_FALSE(std::filesystem::exists(dir / "shell.pid"));
  EXPECT_EQ(read_launch(dir)->launched_ms, 1234u);
  EXPECT_FALSE(pid_is_stale(dir));

  // Without a usable launch record the plain pid file counts.
  ASSERT_TRUE(platform::fs::write_file(dir / "shell.launch.json", R"({"pid":7})"));
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{
           {" +42 \n", 42}, {"-1", std::nullopt}, {"", std::nullopt}}) {
    ASSERT_TRUE(platform::fs::write_file(dir / "shell.pid", text));
    auto got = launch_pid(dir);
    EXPECT_EQ(got ? std::optional<std::uint32_t>(got->pid) : std::nullopt, want) << text;
  }
}

TEST_F(ShellRecordsTest, ARecycledPidIsStaleAndTheStatusShownIsOffline) {
  auto dir = shell_dir("alice", "s");
  std::filesystem::create_directories(dir);
  auto me = static_cast<std::uint32_t>(::getpid());
  auto real = *platform::proc::creation_time(me);
  ShellInfo info{"Shell", "alice", "bash", "online", std::nullopt};

  ASSERT_TRUE(platform::fs::write_file(dir / "shell.launch.json",
                                       R"({"pid":)" + std::to_string(me) + R"(,"pid_started_at":)" +
                                           std::to_string(real + 1) + R"(,"launched_ms":1})"));
  EXPECT_TRUE(pid_is_stale(dir));
  EXPECT_EQ(effective_status(dir, info), "offline");
  EXPECT_FALSE(is_online(dir, info));

  // The same pid without a recorded start time cannot be told from ours.
  ASSERT_TRUE(platform::fs::write_file(dir / "shell.launch.json", R"({"pid":)" + std::to_string(me) + R"(,"launched_ms":1})"));
  EXPECT_FALSE(pid_is_stale(dir));
  EXPECT_EQ(effective_status(dir, info), "online");
}

}  // namespace
}  // namespace qel::daemon::testing
