#include <gtest/gtest.h>

#include <algorithm>

#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/home.hpp"

namespace qel::cli {
namespace {

const PerchRow* find(const std::vector<PerchRow>& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const PerchRow& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

// A folder with no record (what a plain send leaves for its io-log) is no endpoint, and a
// record that does not read is shown broken, never as a live one.
TEST(EndpointListPerches, RecordlessAndBrokenPerchesNeverLookAlive) {
  testing::TempHome home;
  home.perch("good", ",\"status\":\"online\"");
  home.write("vunery/cli/io-log.jsonl", "{}\n");
  home.write("vunery/garbled/info.json", "{not json");
  home.write("vunery/partial/info.json", "{}");
  home.write("vunery/stray/notes.txt", "x");

  auto rows = enumerate_perches();
  ASSERT_NE(find(rows, "good"), nullptr);
  EXPECT_TRUE(find(rows, "good")->alive);
  for (const char* gone : {"cli", "stray"}) EXPECT_EQ(find(rows, gone), nullptr) << gone;
  for (const char* broken : {"garbled", "partial"}) {
    const PerchRow* r = find(rows, broken);
    ASSERT_NE(r, nullptr) << broken;
    EXPECT_EQ(r->endpoint_type, "corrupt") << broken;
    EXPECT_FALSE(r->alive || r->ready || r->unbound || r->address) << broken;
  }
}

TEST(EndpointListPerches, NestedPerchWithoutReadableRecordIsDropped) {
  testing::TempHome home;
  home.perch("parent", ",\"status\":\"online\"");
  home.perch("w1", ",\"status\":\"online\"", "parent");
  home.write("vunery/parent/nested/w2/info.json", "{not json");
  home.write("vunery/parent/nested/w3/psyche-custody.json", "{}");

  std::vector<std::string> full, custody;
  for (const auto& e : scan_nested("parent")) (e.perch ? full : custody).push_back(e.name);
  EXPECT_EQ(full, std::vector<std::string>{"w1"});
  EXPECT_EQ(custody, std::vector<std::string>{"w3"});
}

}  // namespace
}  // namespace qel::cli
