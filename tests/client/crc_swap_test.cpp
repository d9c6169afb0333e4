/*
 * Runs plan and apply over a staged and an installed tree in a fresh temporary directory. plan
 * compares the two trees and yields entries, and apply carries those entries into the installed
 * tree. The tests then read back every file, so leftovers show up as well as wrong contents. One
 * test skips plan and hands apply a list that must fail partway.
 */
#include "client/crc_swap.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::client::crc_swap {
namespace {

using test::put;
using test::slurp;
namespace sfs = std::filesystem;

struct Swap : ::testing::Test {
  test::TempDir tmp{"qel-swap"};
  Path staged = tmp.path() / "staged";
  Path installed = tmp.path() / "installed";

  // Also checks that both full paths of an entry are its relative path under the matching root, so
  // callers need compare just the relative part.
  std::vector<std::string> relatives(const std::vector<SwapEntry>& plan) const {
    std::vector<std::string> out;
    for (const auto& e : plan) {
      EXPECT_EQ(e.staged, staged / e.relative);
      EXPECT_EQ(e.target, installed / e.relative);
      out.push_back(e.relative.string());
    }
    return out;
  }
  // Directory iteration has no fixed order, so the "path=contents" strings are sorted before they
  // are compared.
  std::vector<std::string> listing(const Path& dir) const {
    std::vector<std::string> out;
    for (auto& e : sfs::recursive_directory_iterator(dir))
      if (!e.is_directory()) out.push_back(e.path().lexically_relative(dir).string() + "=" + slurp(e.path()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Swap, PlanListsOnlyFilesThatDifferInPathOrder) {
  // A staged tree that does not exist gives an empty plan, not an error.
  EXPECT_TRUE(plan(tmp.path() / "absent", installed)->empty());
  put(staged / "same", "x");
  put(installed / "same", "x");
  EXPECT_TRUE(plan(staged, installed)->empty());
  put(staged / "b" / "z", "new");
  put(staged / "b.txt", "changed");
  put(installed / "b.txt", "before");
  put(staged / "a", "only staged");
  auto p = plan(staged, installed);
  ASSERT_TRUE(p);
  // "b" sorts before "b.txt" component by component, though "b/z" would not as text.
  EXPECT_EQ(relatives(*p), (std::vector<std::string>{"a", "b/z", "b.txt"}));
}

TEST_F(Swap, ApplyReplacesCreatesAndClearsOldCopies) {
  put(staged / "bin" / "tool", "v2");
  put(staged / "lib" / "new.so", "fresh");
  put(installed / "bin" / "tool", "v1");
  put(installed / "bin" / "tool.old", "from an earlier swap");
  put(installed / "bin" / "tool.old-3", "older still");
  // Shares the prefix "tool" with the file being replaced, but has no ".old" suffix after that
  // name, so the clean-up must leave it.
  put(installed / "bin" / "toolbox", "not an old copy");
  const auto staged_before = listing(staged);
  auto p = plan(staged, installed);
  ASSERT_TRUE(p);
  ASSERT_TRUE(apply(*p));
  // The list is exact: a leftover "tool.old", "tool.old-3" or "tool.new" would fail it too.
  EXPECT_EQ(listing(installed), (std::vector<std::string>{"bin/tool=v2", "bin/toolbox=not an old copy",
                                                          "lib/new.so=fresh"}));
  EXPECT_EQ(listing(staged), staged_before);
  EXPECT_TRUE(plan(staged, installed)->empty());
  EXPECT_TRUE(apply({}));
}

TEST_F(Swap, AStagingFailureLeavesEveryInstalledFileAlone) {
  put(staged / "a", "new a");
  put(installed / "a", "old a");
  ASSERT_EQ(::mkfifo((staged / "b").c_str(), 0600), 0);  // cannot be copied as a file
  // "a" comes first, so a good entry precedes the failing one. Replacing files one by one would
  // already have changed "a" by the time "b" failed.
  std::vector<SwapEntry> p = {{"a", staged / "a", installed / "a"}, {"b", staged / "b", installed / "b"}};
  auto r = apply(p);
  ASSERT_FALSE(r);
  // Only the prefix is pinned; what follows the last colon is left open.
  EXPECT_TRUE(r.error().text.starts_with("crc_swap stage new: " + (staged / "b").string() + " -> " +
                                         (installed / "b.new").string() + ": "))
      << r.error().text;
  EXPECT_EQ(slurp(installed / "a"), "old a");
  EXPECT_FALSE(sfs::exists(installed / "b"));
}

}  // namespace
}  // namespace qel::client::crc_swap
