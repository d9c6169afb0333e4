/*
 * Renames perches on a real temporary tree and compares both the returned outcome and the files
 * left behind. The fixture writes small info.json records, and rename_endpoint then moves an owner
 * together with the nested perches whose names are the owner's id followed by a dash. Refusals
 * must leave the tree as it was, whereas a failure on a child comes after the owner's directory
 * has already moved.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/perch/info_json.hpp"
#include "store/perch/perch_rename.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
using perch::PerchRenameError;
using perch::PerchRenameOutcome;
using K = PerchRenameOutcome::Kind;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

// The id and status are pasted in without JSON escaping, so they must hold no quotes or
// backslashes.
std::string record(const std::string& id, const std::string& status) {
  return R"({"id":")" + id + R"(","started":"0","pid":5,"session_id":"","state":"live_agent","status":")" + status +
         R"("})";
}

class PerchRename : public ::testing::Test {
 protected:
  // The default status lets a rename proceed; "online" makes the perch live and blocks it.
  fs::path perch(const std::string& id, const std::string& status = "offline") {
    auto d = base() / id;
    put(d / "info.json", record(id, status));
    return d;
  }
  // Writes the child's record only. The parent needs its own perch() call, because a directory
  // without a record counts as live.
  fs::path child(const std::string& parent, const std::string& id, const std::string& status = "offline") {
    auto d = base() / parent / "nested" / id;
    put(d / "info.json", record(id, status));
    return d;
  }
  fs::path base() const { return dir_.path() / "vunery"; }
  // Reading the id back from the record tells a rewritten record from a directory that was merely
  // moved.
  std::string id_of(const fs::path& d) const { return info_json::read(d).value().id; }
  qel::test::TempDir dir_{"qel-ren"};
};

TEST(PerchRenameTexts, NestedSuffixAndErrorDisplays) {
  struct Case {
    std::string entry;
    std::optional<std::string> suffix;
  };
  // The dash must follow the owner's id directly: "w-" still yields "-", while "ww-3" has a second
  // "w" in that place and yields nothing.
  const Case cases[] = {{"w-w2", "-w2"}, {"w-psyche", "-psyche"}, {"w-", "-"},       {"w", std::nullopt},
                        {"wx", std::nullopt}, {"w_2", std::nullopt}, {"ww-3", std::nullopt}};
  for (const auto& c : cases) {
    auto m = perch::nested_suffix("w", fs::path("/v/w/nested") / c.entry);
    EXPECT_EQ(m ? std::optional<std::string>(m->suffix) : std::nullopt, c.suffix) << c.entry;
  }
  using E = PerchRenameError::Kind;
  EXPECT_EQ((PerchRenameError{E::Live, "w-w2"}).display(), "perch is live (stop it first): w-w2");
  EXPECT_EQ((PerchRenameError{E::NoPerch, "a"}).display(), "no perch for: a");
  EXPECT_EQ((PerchRenameError{E::AlreadyExists, "b"}).display(), "perch already exists: b");
  EXPECT_EQ((PerchRenameError{E::RenameIo, "x"}).display(), "perch rename io: x");
  EXPECT_EQ((PerchRenameOutcome{K::NotFound, "a", {}}).error()->display(), "no perch for: a");
}

TEST_F(PerchRename, FamilyMovesWithItsRecords) {
  perch("a");
  child("a", "a-w2");
  child("a", "a-psyche");
  child("a", "ab-w1");
  child("a", "a-");
  put(base() / "a" / "spool.db", "kept");

  auto out = perch::rename_endpoint(base(), "a", "b");
  ASSERT_EQ(out.kind, K::Done) << out.text;
  // New names, the owner first; ab-w1 is absent because it kept its name and only travelled along
  // with the directory.
  EXPECT_EQ(out.moved, (std::vector<std::string>{"b", "b-", "b-psyche", "b-w2"}));
  EXPECT_FALSE(fs::exists(base() / "a"));
  EXPECT_EQ(slurp(base() / "b" / "spool.db"), "kept");
  EXPECT_EQ(id_of(base() / "b"), "b");
  EXPECT_EQ(id_of(base() / "b" / "nested" / "b-psyche"), "b-psyche");
  EXPECT_EQ(id_of(base() / "b" / "nested" / "b-w2"), "b-w2");
  EXPECT_EQ(id_of(base() / "b" / "nested" / "ab-w1"), "ab-w1");  // not family: after "a" comes "b"
  EXPECT_EQ(id_of(base() / "b" / "nested" / "b-"), "b-");

  perch("solo");
  out = perch::rename_endpoint(base(), "solo", "single");
  EXPECT_EQ(out, (PerchRenameOutcome{K::Done, {}, {"single"}}));
}

TEST_F(PerchRename, RefusalsChangeNothing) {
  perch("a");
  child("a", "a-w2", "online");
  perch("taken");
  struct Case {
    std::string from, to;
    PerchRenameOutcome want;
  };
  // The cases share one tree, so each relies on the refusals before it having changed nothing.
  // They also fix which reason wins: a missing source is reported before a taken target, and a
  // taken target before the live child a-w2. The Live outcome names that child, not the owner "a".
  const Case cases[] = {
      {"a", "a", {K::AlreadyExists, "a", {}}},
      {"ghost", "taken", {K::NotFound, "ghost", {}}},
      {"a", "taken", {K::AlreadyExists, "taken", {}}},
      {"a", "b", {K::Live, "a-w2", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(perch::rename_endpoint(base(), c.from, c.to), c.want) << c.from;
  EXPECT_TRUE(fs::exists(base() / "a" / "nested" / "a-w2" / "info.json"));
  EXPECT_FALSE(fs::exists(base() / "b"));

  fs::create_directories(base() / "bare");  // no record at all counts as live
  EXPECT_EQ(perch::rename_endpoint(base(), "bare", "c"), (PerchRenameOutcome{K::Live, "bare", {}}));
  EXPECT_FALSE(fs::exists(base() / "c"));

  // Ids become path components: one that is not an id never reaches the disk.
  auto bad = perch::rename_endpoint(base(), "taken", "../escaped");
  EXPECT_EQ(bad.kind, K::Failed);
  // From base(), "../escaped" would land here, beside vunery.
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_TRUE(fs::exists(base() / "taken"));
}

TEST_F(PerchRename, ChildNameAlreadyTakenFailsWithoutReplacingIt) {
  perch("a");
  child("a", "a-w1");
  fs::create_directories(base() / "a" / "nested" / "b-w1");  // empty: rename(2) would replace it
  auto out = perch::rename_endpoint(base(), "a", "b");
  EXPECT_EQ(out.kind, K::Failed);
  EXPECT_EQ(out.error()->display(), "perch rename io: File exists (os error 17)");
  // The owner is already at "b" when the child's rename fails, and a-w1 keeps its old name there.
  EXPECT_TRUE(fs::exists(base() / "b" / "nested" / "a-w1" / "info.json"));
  EXPECT_TRUE(fs::is_directory(base() / "b" / "nested" / "b-w1"));
}

}  // namespace
