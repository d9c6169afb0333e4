// Invalidation records dropped into a directory and drained from it, on real files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "store/context/invalidation.hpp"
#include "support/files.hpp"
#include "support/regex.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sm = qel::store::syncmerge;
using qel::store::InvalScope;

// Directory iteration has no fixed order, so the texts are sorted to compare as a list; identical
// records stay in it as separate entries.
std::vector<std::string> contents(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(qel::test::slurp(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Invalidations, RecordsAreCompactJsonUnderNamesOfTheirOwn) {
  qel::test::TempHome home;
  const auto dir = home.path() / "index" / "invalidations";
  EXPECT_EQ(sm::invalidations_dir(), dir);
  EXPECT_FALSE(sm::invalidations_pending(dir));
  sm::record_invalidation(InvalScope::Global{});
  sm::record_invalidation(InvalScope::Endpoint{"a", std::nullopt});
  sm::record_invalidation(InvalScope::Endpoint{"a", "/w/d"});
  sm::record_invalidation(InvalScope::Endpoint{"a", std::nullopt});
  EXPECT_TRUE(sm::invalidations_pending(dir));
  // The expected order is byte order: after `"id":"a"` a comma sorts before a closing brace, so
  // the record with a cwd comes first. The two equal endpoint records stay two files, as writing
  // merges nothing.
  EXPECT_EQ(contents(dir), (std::vector<std::string>{R"({"scope":"endpoint","id":"a","cwd":"/w/d"})",
                                                     R"({"scope":"endpoint","id":"a"})",
                                                     R"({"scope":"endpoint","id":"a"})", R"({"scope":"global"})"}));
  // Four names for four writes, two of them with the same content, show that the content does not
  // decide the name.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(qel::test::full_match(name, "[0-9]{19,}-" + std::to_string(::getpid()) + "-[0-9]+\\.json"))
        << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 4u);

  // Folding reduces the four records to one global flag, one `a` for the three records naming it,
  // and the cwd in a set of its own. Draining deletes the files but leaves the directory in place.
  const auto set = sm::fold_invalidations(sm::drain_invalidations(dir));
  EXPECT_EQ(set, (sm::InvalidationSet{true, {"a"}, {"/w/d"}}));
  EXPECT_FALSE(sm::invalidations_pending(dir));
  EXPECT_TRUE(fs::exists(dir));
}

TEST(Invalidations, DrainSkipsAndDeletesWhatIsNoRecord) {
  qel::test::TempDir dir{"qel-inval"};
  const auto missing = dir.path() / "none";
  // Draining a directory that does not exist yields an empty list and must not create it.
  EXPECT_TRUE(sm::drain_invalidations(missing).empty());
  EXPECT_FALSE(fs::exists(missing));

  const auto d = dir.path() / "inv";
  qel::test::put(d / "junk.json", "not json");
  qel::test::put(d / "other.json", R"({"scope":"elsewhere"})");
  qel::test::put(d / "noid.json", R"({"scope":"endpoint"})");
  // Key order is free, an unknown key is ignored and a null cwd counts as absent, so this reads as
  // a plain record for `b`.
  qel::test::put(d / "ok.json", R"({"extra":1,"cwd":null,"id":"b","scope":"endpoint"})");
  ASSERT_TRUE(sm::write_invalidation(d, InvalScope::Global{}));
  const auto drained = sm::drain_invalidations(d);
  EXPECT_EQ(sm::fold_invalidations(drained), (sm::InvalidationSet{true, {"b"}, {}}));
  // Five files go in and two records come out; the three unusable ones are deleted as well, so
  // they are not met again on the next drain.
  EXPECT_EQ(drained.size(), 2u);
  EXPECT_TRUE(fs::is_empty(d));
  EXPECT_EQ(sm::fold_invalidations({}), sm::InvalidationSet{});
}

}  // namespace
