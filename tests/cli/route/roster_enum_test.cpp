// The node's hosted endpoints read from their perches: byte order of ids whatever the
// directory order, the record's id over the directory's name, links and plain files
// that give no row, the stage trace, and the nested perches of one parent.
#include "cli/route/roster_enum.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/home.hpp"
#include "store/db/registry.hpp"
#include "store/db/probe.hpp"

namespace qel::cli::roster {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids(const std::vector<LocalRosterRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

std::string traced(const std::function<void()>& f) {
  store::registry::ScopedProbeTracing on(true);
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(RosterEnumerate, ByteOrderRecordIdsAndWhatGivesNoRow) {
  testing::TempHome home;
  // Made in an order unlike the result, so that directory order cannot pass for sorting.
  for (const char* id : {"zed", "ab-2", "ab", "Bob", "bob"}) home.perch(id);
  home.perch("dir-name");  // then its record renamed inside
  home.write("vunery/dir-name/info.json",
             R"({"id":"record-id","started":"0","state":"worker","pid":0,"session_id":""})");
  home.write("vunery/broken/info.json", "{not json");
  home.write("vunery/empty-dir/.keep", "");
  home.write("vunery/plain-file", "x");
  fs::create_directory_symlink(home.path() / "vunery" / "zed", home.path() / "vunery" / "link-to-zed");
  home.write("vunery/zed/ready", "");

  auto rows = roster_enumerate();
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"Bob", "ab", "ab-2", "bob", "broken", "record-id", "zed"}));
  const auto& broken = rows[4];
  EXPECT_EQ(broken, (LocalRosterRow{"broken", "corrupt", std::nullopt, false, false, false, std::nullopt}));
  EXPECT_EQ(rows[5].endpoint_type, "worker");
  EXPECT_TRUE(rows[6].ready);
  EXPECT_FALSE(rows[0].ready);
  EXPECT_FALSE(rows[0].address);  // no registry row: still a row, without an address
}

TEST(RosterEnumerate, AddressesFromTheRegistryAndTheRecordAsRead) {
  testing::TempHome home;
  for (const char* id : {"a", "b", "c"}) home.perch(id);
  const auto vunery = home.path() / "vunery";
  ASSERT_TRUE(store::registry::upsert("a", "addr-a", 1, vunery));
  ASSERT_TRUE(store::registry::upsert("c", "addr-c", 1, vunery));
  ASSERT_TRUE(store::registry::upsert("gone", "addr-gone", 1, vunery));  // a row with no perch gives none
  auto rows = roster_enumerate();
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rows[0].address, "addr-a");
  EXPECT_EQ(rows[1].address, std::nullopt);
  EXPECT_EQ(rows[2].address, "addr-c");
  for (const auto& r : rows) {
    ASSERT_TRUE(r.record) << r.id;
    EXPECT_EQ(r.record->id, r.id);
    // The one read says what the separate lookups say.
    EXPECT_EQ(r.address, store::registry::lookup_address(r.id, vunery)) << r.id;
    EXPECT_EQ(r.alive, store::info_json::is_live(vunery / r.id)) << r.id;
  }
}

TEST(RosterEnumerate, TraceLinesForEmptyAndMissingVunery) {
  testing::TempHome home;
  std::string missing = traced([] { EXPECT_TRUE(roster_enumerate().empty()); });
  EXPECT_NE(missing.find("stage=roster.enumerate"), std::string::npos) << missing;
  EXPECT_NE(missing.find("outcome=read_dir_error rows=0 error="), std::string::npos) << missing;

  fs::create_directories(home.path() / "vunery");
  std::string empty = traced([] { EXPECT_TRUE(roster_enumerate().empty()); });
  EXPECT_NE(empty.find("outcome=returned rows=0 producer=scan_complete"), std::string::npos) << empty;

  // Tracing off: not a line.
  ::testing::internal::CaptureStderr();
  (void)roster_enumerate();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ScanNested, FullAndCustodyOnlyEntriesInPathOrder) {
  testing::TempHome home;
  home.perch("p");
  home.perch("p-w2", "", "p");
  home.perch("p-w1", "", "p");
  home.write("vunery/p/nested/p-psyche/psyche-custody.json", "{}");
  home.write("vunery/p/nested/p-bad/info.json", "{");
  home.write("vunery/p/nested/p-none/.keep", "");
  std::vector<std::string> names;
  std::string trace = traced([&] {
    for (const auto& e : scan_nested("p")) names.push_back(e.name + (e.perch ? "" : "(custody)"));
  });
  EXPECT_EQ(names, (std::vector<std::string>{"p-psyche(custody)", "p-w1", "p-w2"}));
  EXPECT_NE(trace.find("parent=p"), std::string::npos) << trace;
  EXPECT_NE(trace.find("outcome=returned rows=3 producer=scan_complete"), std::string::npos) << trace;
  // Nested perches never appear at the top level.
  EXPECT_EQ(ids(roster_enumerate()), std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace qel::cli::roster
