/*
 * Builds small directory trees in a temporary home, runs collect over them and compares the
 * verdict each directory gets, then checks which directories a removing run deletes. The second
 * argument of collect chooses between a census alone (false) and a census with removal (true).
 * Verdicts are compared through a map keyed by relative path, so row order, depth and the reaped
 * flag are checked on the rows themselves. The lock and drift cases also call info_lock_free and
 * classify directly on one directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/fs/flock.hpp"
#include "store/perch/perch_gc.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store::perchgc;
namespace fs = std::filesystem;
using qel::test::put;
using V = Verdict;

class PerchGc : public ::testing::Test {
 protected:
  // Sits one level below the temporary directory, which leaves room outside the scanned tree for a
  // missing sibling and for symlink targets.
  fs::path root() const { return dir_.path() / "vunery"; }
  fs::path at(const std::string& rel) const { return root() / rel; }
  void file(const std::string& rel, const std::string& text = "x") const { put(at(rel), text); }
  void dir(const std::string& rel) const { fs::create_directories(at(rel)); }
  // "rel-path" -> verdict label, for every row.
  std::map<std::string, std::string> census(const GcReport& r) const {
    // Keying by path drops the row order, and a path reported twice would keep only its last
    // verdict.
    std::map<std::string, std::string> m;
    for (const auto& row : r.rows) m[fs::relative(row.path, root()).string()] = std::string(verdict_label(row.verdict));
    return m;
  }
  qel::test::TempDir dir_{"qel-gc"};
};

TEST_F(PerchGc, EveryDirectoryGetsItsVerdict) {
  file("rec/info.json", "7");                   // any JSON is a record
  file("rec/nested/rec-w1/keep");               // under a record: no row
  file("corrupt/info.json", "{");
  file("zero/info.json", "");
  // These bytes are not valid UTF-8, so the expected verdict is unreadable, while text that
  // decodes but does not parse, like "{" above, is corrupt.
  file("badutf/info.json", "\xff\xfe");
  dir("dirrec/info.json");                     // read fails, never absent
  dir("empty");
  file("spooled/spool.db-wal");
  file("deep/a/b/info.json", "{}");            // a record at any depth
  file("linked/sub/data");
  // The target contains the root itself, so following the link would lead back into this tree.
  fs::create_directory_symlink(dir_.path(), at("linked/sub/ln"));
  file("reap/stuff");
  file("lockfree/.info.lock", "");
  // A nested or shells directory below the perch's own level is never entered.
  file("inner/x/nested/info.json", "{}");
  // If x/nested were entered, its record would make inner occupied, as happens with deep.
  file("inner/keep");
  // Children of nested before those of shells, each in byte order.
  file("par/keep");
  file("par/nested/par-w2/keep");
  // This record holds par, and the refused par in turn shields par-w2 and sh1, which have no
  // record of their own.
  file("par/nested/par-psyche/info.json", "{}");
  file("par/shells/sh1/keep");
  dir("par/nested/junk");
  fs::create_directory_symlink(dir_.path(), at("par/nested/ln"));  // neither child nor scanned
  file("spoolpar/spool.db");
  file("spoolpar/nested/spoolpar-w1/keep");

  auto r = collect(root(), false);
  ASSERT_TRUE(r.root_listed);
  const std::map<std::string, std::string> want = {
      {"rec", "OCCUPIED-RECORD"},
      {"corrupt", "OCCUPIED-CORRUPT-RECORD"},
      {"zero", "OCCUPIED-CORRUPT-RECORD"},
      {"badutf", "OCCUPIED-UNREADABLE-RECORD"},
      {"dirrec", "OCCUPIED-UNREADABLE-RECORD"},
      {"empty", "RESIDUE-EMPTY"},
      {"spooled", "RESIDUE-WITH-SPOOL"},
      {"deep", "OCCUPIED-RECORD"},
      {"linked", "OCCUPIED-REPARSE-POINT"},
      {"reap", "RESIDUE-REAPABLE"},
      {"lockfree", "RESIDUE-REAPABLE"},
      {"inner", "RESIDUE-REAPABLE"},
      {"par", "OCCUPIED-CHILD-HELD"},
      {"par/nested/par-psyche", "OCCUPIED-RECORD"},
      {"par/nested/par-w2", "SHIELDED-BY-REFUSED-PARENT"},
      {"par/nested/junk", "RESIDUE-EMPTY"},
      {"par/shells/sh1", "SHIELDED-BY-REFUSED-PARENT"},
      {"spoolpar", "RESIDUE-WITH-SPOOL"},
      {"spoolpar/nested/spoolpar-w1", "SHIELDED-BY-REFUSED-PARENT"},
  };
  // Equality of whole maps also rejects extra rows, which proves that rec/nested/rec-w1 and
  // par/nested/ln get none.
  EXPECT_EQ(census(r), want);

  // Children come before their parent, nested before shells, byte order within.
  std::vector<std::string> par_rows;
  for (const auto& row : r.rows)
    if (row.path.string().find("/par") != std::string::npos && row.path.string().find("spoolpar") == std::string::npos)
      par_rows.push_back(row.name + "@" + std::to_string(row.depth));
  EXPECT_EQ(par_rows, (std::vector<std::string>{"junk@1", "par-psyche@1", "par-w2@1", "sh1@1", "par@0"}));
  EXPECT_TRUE(is_occupied(V::OccupiedChildHeld));
  // Not occupied does not mean removable: a spool directory is residue, yet a removing run keeps
  // it.
  EXPECT_FALSE(is_occupied(V::ResidueWithSpool));
}

TEST_F(PerchGc, ReapRemovesOnlyProvenResidue) {
  file("reap/stuff");
  file("reap2/nested/reap2-w1/keep");
  file("reap2/keep");
  file("rec/info.json", "{}");
  dir("empty");
  file("spooled/spool.db");
  auto r = collect(root(), true);
  EXPECT_TRUE(r.failures.empty());
  EXPECT_FALSE(fs::exists(at("reap")));
  EXPECT_FALSE(fs::exists(at("reap2")));  // its child went first, then itself
  EXPECT_TRUE(fs::exists(at("rec/info.json")));
  EXPECT_TRUE(fs::exists(at("empty")));
  EXPECT_TRUE(fs::exists(at("spooled/spool.db")));
  int reaped = 0;
  for (const auto& row : r.rows) reaped += row.reaped;
  // The three are reap, reap2/nested/reap2-w1 and reap2.
  EXPECT_EQ(reaped, 3);
  // A report never re-labels a row.
  for (const auto& row : r.rows)
    if (row.reaped) {
      EXPECT_EQ(row.verdict, V::ResidueReapable);
    }
}

TEST_F(PerchGc, HeldRecordLockRefusesAndDriftIsReported) {
  file("writing/stuff");
  file("writing/.info.lock", "");
  {
    // The lock lives until the end of this block, and the Free check after it depends on that
    // release.
    auto held = qel::platform::FileLock::acquire(at("writing/.info.lock"), qel::platform::FileLock::Mode::Exclusive);
    ASSERT_TRUE(held);
    EXPECT_EQ(info_lock_free(at("writing")), LockState::Held);
    auto r = collect(root(), true);
    EXPECT_EQ(census(r).at("writing"), "OCCUPIED-WRITE-IN-FLIGHT");
    EXPECT_TRUE(fs::exists(at("writing/stuff")));
  }
  EXPECT_EQ(info_lock_free(at("writing")), LockState::Free);
  EXPECT_EQ(info_lock_free(at("nowhere")), LockState::Free);

  // Between the census and the removal a record appears: the fresh look refuses it.
  auto r = collect(root(), false);
  // Without this starting verdict, the later change to occupied would prove nothing.
  ASSERT_EQ(census(r).at("writing"), "RESIDUE-REAPABLE");
  file("writing/info.json", "{}");
  std::vector<CensusRow> fresh;
  // Rows are appended with children first, so the directory's own row is the last one.
  classify(at("writing"), 0, fresh);
  EXPECT_EQ(fresh.back().verdict, V::OccupiedRecord);
}

TEST_F(PerchGc, UnlistableRootReportsNothing) {
  // Removal is requested, yet a missing root shows up only as root_listed being false, not as a
  // failure entry.
  auto r = collect(dir_.path() / "missing", true);
  EXPECT_FALSE(r.root_listed);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_TRUE(r.failures.empty());
}

}  // namespace
