#include "store/git/git_locks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;

void plant(const fs::path& p, const std::string& body, std::chrono::seconds age) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// Only an empty, old index.lock (the repository's own or a worktree's) is the mark of
// a dead git; every other lock may be held by a live gc, fetch or ref update.
TEST(GitLocks, OnlyOldEmptyIndexLocksGo) {
  qel::test::TempHome home;
  auto repo = home.path() / "tracked" / ".seed.git";
  using std::chrono::seconds;
  struct Case {
    fs::path path;
    std::string body;
    seconds age;
    bool goes;
  } cases[] = {
      {repo / "index.lock", "", seconds(120), true},
      {repo / "worktrees" / "w1" / "index.lock", "", seconds(120), true},
      {repo / "worktrees" / "w2" / "index.lock", "", seconds(61), true},
      {repo / "worktrees" / "w3" / "index.lock", "partial", seconds(120), false},
      {repo / "worktrees" / "w4" / "index.lock", "", seconds(10), false},
      {repo / "worktrees" / "w5" / "index.lock", "", seconds(-3600), false},
      {repo / "worktrees" / "w1" / "locked", "", seconds(120), false},
      {repo / "worktrees" / "w1" / "HEAD.lock", "", seconds(120), false},
      {repo / "packed-refs.lock", "", seconds(120), false},
      {repo / "config.lock", "", seconds(120), false},
      {repo / "HEAD.lock", "", seconds(120), false},
      {repo / "refs" / "heads" / "main.lock", "", seconds(120), false},
      {repo / "objects" / "pack" / "index.lock", "", seconds(120), false},
      {repo / "shallow.lock", "abc", seconds(120), false},
  };
  for (auto& c : cases) plant(c.path, c.body, c.age);
  // A directory named like the lock stays too.
  fs::create_directories(repo / "worktrees" / "w6" / "index.lock");

  auto removed = git_locks::sweep_stale(repo, seconds(60));
  std::vector<fs::path> want;
  for (auto& c : cases)
    if (c.goes) want.push_back(c.path);
  std::sort(removed.begin(), removed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  for (auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.goes) << c.path;
  EXPECT_TRUE(fs::is_directory(repo / "worktrees" / "w6" / "index.lock"));

  EXPECT_TRUE(git_locks::sweep_stale(home.path() / "missing", seconds(60)).empty());
  // Without a worktrees directory the top lock is still swept.
  auto bare = home.path() / "bare.git";
  plant(bare / "index.lock", "", seconds(120));
  EXPECT_EQ(git_locks::sweep_stale(bare, seconds(60)), std::vector<fs::path>{bare / "index.lock"});
}

}  // namespace
}  // namespace qel::store
