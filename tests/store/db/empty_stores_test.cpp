// The list of stores a start found empty: each named by what it is, and only what a
// start of this home could have found is read back from the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "store/db/empty_stores.hpp"
#include "store/db/msgid.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace empty = qel::store::empty_stores;
namespace perch = qel::store::perch;

TEST(EmptyStores, EachStoreIsNamedByWhatItIsAndNothingElseIsAStore) {
  qel::test::TempHome home;
  const fs::path vunery = perch::vunery_dir();
  struct Row {
    fs::path path;
    std::optional<std::string> what;
  } rows[] = {
      {qel::store::msgid::index_path(perch::home_dir()), "message index"},
      {perch::notifs_db_path(), "notification store"},
      {vunery / ".registry", "endpoint registry"},
      {vunery / "beta" / "spool.db", "spool of endpoint beta"},
      {home.path() / "elsewhere" / "index.db", std::nullopt},
      {vunery / "beta" / "nested" / "spool.db", std::nullopt},
      {vunery / "spool.db", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {home.path() / "\x1b]0;PWNED\a", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(empty::what_of(r.path), r.what) << r.path;
    if (r.what) {
      EXPECT_EQ(empty::found_text(r.path).rfind(*r.what + " at " + r.path.string() + " was empty", 0), 0u);
    }
  }
}

TEST(EmptyStores, TheRecordReadsBackOnlyTheStoresOfThisHome) {
  qel::test::TempHome home;
  const fs::path spool = perch::vunery_dir() / "beta" / "spool.db";
  const std::vector<fs::path> found = {perch::notifs_db_path(), spool};
  ASSERT_TRUE(empty::record(found));
  EXPECT_EQ(empty::recorded(), found);

  // Entries the start never wrote (another file, a hostile text) are not believed.
  const fs::path file = perch::identity_dir() / "empty-stores.json";
  {
    std::ofstream out(file, std::ios::trunc);
    out << R"({"paths": ["\u001b]0;PWNED\u0007", "/etc/passwd", ")" << spool.string() << R"("]})";
  }
  EXPECT_EQ(empty::recorded(), std::vector<fs::path>{spool});

  ASSERT_TRUE(empty::record({}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(empty::recorded().empty());
}

}  // namespace
