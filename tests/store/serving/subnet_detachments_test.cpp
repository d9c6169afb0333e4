#include "store/serving/subnet_detachments.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/git/git_locks.hpp"
#include "store/home/perch.hpp"
#include "support/temp_home.hpp"
#include "support/files.hpp"

namespace qel::store {
namespace {

using qel::test::slurp;

TEST(SubnetDetachments, NamesSortedUniqueAndSavedPretty) {
  qel::test::TempHome home;
  EXPECT_EQ(subnet_detachments::load(), SubnetDetachments{});
  auto s = subnet_detachments::from_names({"b", "a", "a"});
  EXPECT_EQ(s.detached, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(subnet_detachments::save(s));
  EXPECT_EQ(slurp(perch::attachment_path()), "{\n  \"detached\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(subnet_detachments::load(), s);
  EXPECT_TRUE(subnet_detachments::set_detached(s, "c", true));
  EXPECT_FALSE(subnet_detachments::set_detached(s, "c", true));
  EXPECT_TRUE(subnet_detachments::set_detached(s, "a", false));
  EXPECT_EQ(s.detached, (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(subnet_detachments::save(subnet_detachments::from_names({})));
  EXPECT_EQ(slurp(perch::attachment_path()), "{\n  \"detached\": []\n}");

  std::ofstream(perch::attachment_path()) << R"({"other":1})";
  EXPECT_EQ(subnet_detachments::load(), SubnetDetachments{});
  std::ofstream(perch::attachment_path()) << "{";
  EXPECT_EQ(subnet_detachments::load(), SubnetDetachments{});
}

TEST(GitLocks, OnlyOldLockFilesGo) {
  qel::test::TempHome home;
  auto repo = home.path() / "tracked" / ".seed.git";
  std::filesystem::create_directories(repo / "refs" / "heads");
  std::filesystem::create_directories(repo / "worktrees" / "w1");
  auto old_lock = repo / "index.lock";
  auto old_ref = repo / "refs" / "heads" / "main.lock";
  auto old_wt = repo / "worktrees" / "w1" / "index.lock";
  auto young = repo / "config.lock";
  auto not_lock = repo / "HEAD";
  for (auto& p : {old_lock, old_ref, old_wt, young, not_lock}) std::ofstream(p) << "x";
  auto age = [](const std::filesystem::path& p, int secs) {
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secs));
  };
  for (auto& p : {old_lock, old_ref, old_wt, not_lock}) age(p, 120);
  age(young, 10);
  auto removed = git_locks::sweep_stale(repo, std::chrono::seconds(60));
  std::vector<std::filesystem::path> want{old_lock, old_ref, old_wt};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(not_lock));
  EXPECT_TRUE(git_locks::sweep_stale(home.path() / "missing", std::chrono::seconds(60)).empty());
}

}  // namespace
}  // namespace qel::store
