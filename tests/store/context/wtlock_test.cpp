// The worktree lock: its file name, its wait bound, and exclusion between handles of
// one process and between processes, on real lock files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/context/wtlock.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace wtlock = qel::store::wtlock;
using namespace std::chrono_literals;

TEST(WorktreeLock, WaitBoundFromTheEnvironment) {
  qel::test::EnvGuard env{"QEL_TEST_WT_LOCK_WAIT_MS"};
  env.set("QEL_TEST_WT_LOCK_WAIT_MS", std::nullopt);
  // With the variable absent the bound is ten seconds, the same value that unusable texts fall
  // back to below.
  EXPECT_EQ(wtlock::test_wait_override(), 10s);
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits can hold, and must give the default
  // instead of wrapping to 0. One plus sign and surrounding blanks are accepted, and "0" is a real
  // bound, not a missing one.
  for (const auto& c : std::vector<Case>{{"", 10s},
                                         {"abc", 10s},
                                         {"-5", 10s},
                                         {"18446744073709551616", 10s},
                                         {"++1", 10s},
                                         {"+250", 250ms},
                                         {"  250 ", 250ms},
                                         {"0", 0ms}}) {
    env.set("QEL_TEST_WT_LOCK_WAIT_MS", c.value);
    EXPECT_EQ(wtlock::test_wait_override(), c.want) << c.value;
  }
}

TEST(WorktreeLock, OneFilePerDirectoryWhateverItsSpelling) {
  qel::test::TempDir dir{"qel-wtlock"};
  const auto repo = dir.path() / "seed.git";
  const auto wt = dir.path() / "Work";
  // The directory has to exist: its different spellings and the symlink below can be resolved to
  // one place only then.
  fs::create_directories(wt);
  const auto lock = wtlock::lock_path(repo, wt);
  EXPECT_EQ(lock.parent_path(), repo / "qel-wt-locks");
  const auto name = lock.filename().string();
  ASSERT_EQ(name.size(), 16u + 5u);
  EXPECT_TRUE(name.ends_with(".lock"));
  // The first character that is not a lower-case hex digit is the dot at index 16, so the name is
  // 16 digits followed by the five characters of ".lock".
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_EQ(wtlock::lock_path(repo, wt / "." / ".." / "Work"), lock);
  EXPECT_EQ(wtlock::lock_path(repo, fs::path(dir.path().string() + "/Work/")), lock);
  EXPECT_EQ(wtlock::lock_path(repo, fs::relative(wt)), lock);
  fs::create_directory_symlink(wt, dir.path() / "link");
  EXPECT_EQ(wtlock::lock_path(repo, dir.path() / "link"), lock);
  // A directory that does not exist is keyed on its text lower-cased, as passed.
  EXPECT_EQ(wtlock::lock_path(repo, "/nowhere/ABC"), wtlock::lock_path(repo, "/nowhere/abc"));
  EXPECT_NE(wtlock::lock_path(repo, "/nowhere/abc"), wtlock::lock_path(repo, "/nowhere/abd"));
  // The first eight bytes of sha256("/nowhere/abc").
  EXPECT_EQ(wtlock::hex_prefix("/nowhere/ABC"), "6e547701851391b4");
}

TEST(WorktreeLock, SecondHandleWaitsToItsBoundThenTimesOut) {
  qel::test::TempDir dir{"qel-wtlock"};
  const auto repo = dir.path() / "seed.git", wt = dir.path() / "wt";
  // Neither the repository nor the worktree directory has been created, so acquire has to make the
  // place for its lock file itself. A bound of 0ms still takes a lock that is free.
  auto held = wtlock::acquire(repo, wt, 0ms);
  ASSERT_TRUE(held) << held.error().text;
  const auto path = wtlock::lock_path(repo, wt);
  for (auto bound : {0ms, 60ms}) {
    auto second = wtlock::acquire(repo, wt, bound);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(qel::platform::IoKind::TimedOut));
    // The time waited stands in the middle of the text and varies between runs, so only what comes
    // before and after it is compared.
    const std::string& t = second.error().text;
    EXPECT_TRUE(t.starts_with("WORKTREE_LOCK_TIMEOUT: " + path.string() + " not acquired after ")) << t;
    EXPECT_TRUE(t.ends_with("ms (bound " + std::to_string(bound.count()) + "ms) for worktree " + wt.string())) << t;
  }
  // Another worktree is not held up.
  EXPECT_TRUE(wtlock::acquire(repo, dir.path() / "other", 0ms));
  wtlock::release(*held);
  // The file stays after the release. Its existence therefore does not mean that the lock is held,
  // and the next acquire succeeds with the file in place.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(wtlock::acquire(repo, wt, 0ms));
  EXPECT_TRUE(fs::exists(path));
}

TEST(WorktreeLock, AHolderKilledWhileHoldingLeavesNoLock) {
  qel::test::TempDir dir{"qel-wtlock"};
  const auto repo = dir.path() / "seed.git", wt = dir.path() / "wt";
  // The child reports through this pipe once it has tried for the lock, so the parent does not
  // test before the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner. It waits with the lock held until it is
  // killed, and SIGKILL cannot be caught, so no destructor or release runs: only the end of the
  // process can free the lock.
  if (child == 0) {
    auto lock = wtlock::acquire(repo, wt, 1s);
    const char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  // Checks that the child really excludes this process. Without this the acquire after the kill
  // would prove nothing.
  EXPECT_FALSE(wtlock::acquire(repo, wt, 0ms));
  ::kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is gone, so the acquire below competes with no living holder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto next = wtlock::acquire(repo, wt, 5s);
  EXPECT_TRUE(next) << next.error().text;
}

}  // namespace
