#include "client/index_writer_stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace qel::client {
namespace {

TEST(CycleCountersReader, ReadsAllThreeOrNamesWhatIsWrong) {
  EXPECT_EQ(read_cycle_counters(R"({"derivations":3,"tree_scans":2,"branch_enumerations":1,"extra":[1]})"),
            (CycleCounters{1, 2, 3}));
  EXPECT_EQ(read_cycle_counters("[4,5,6]"), (CycleCounters{4, 5, 6}));
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"tree_scans":1,"derivations":1})", "missing field `branch_enumerations`"},
      {R"({"branch_enumerations":-1,"tree_scans":1,"derivations":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"branch_enumerations":1.5,"tree_scans":1,"derivations":1})", "invalid type: floating point `1.5`"},
      {"[1,2]", "invalid length 2, expected struct CycleCounters with 3 elements"},
      {R"({"tree_scans":1,"tree_scans":2})", "duplicate field `tree_scans`"},
  };
  for (const auto& c : cases) {
    auto r = read_cycle_counters(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << " -> " << r.error().text();
  }
}

TEST(IndexWriterStatsFile, EveryFieldDefaultsAndTheFileRoundTrips) {
  auto empty = read_index_writer_stats("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, IndexWriterStats{});
  EXPECT_FALSE(empty->last_error);

  IndexWriterStats full;
  full.generated_ms = 1700000000000;
  full.source_generation = "g7";
  full.pending_refresh = true;
  full.last_run_ms = 1700000000500;
  full.last_duration_ms = 12;
  full.last_error = "tree unreadable";
  full.endpoints = 3;
  full.projects = 2;
  full.cwds = 4;
  full.cwd_cache_hits = 10;
  full.cwd_cache_misses = 1;
  full.stale_reads = 5;
  full.repairs = 6;
  full.last_cycle = {1, 2, 3};
  full.cumulative = {10, 20, 30};
  EXPECT_EQ(write_index_writer_stats_text(full),
            R"({"generated_ms":1700000000000,"source_generation":"g7","pending_refresh":true,)"
            R"("last_run_ms":1700000000500,"last_duration_ms":12,"last_error":"tree unreadable","endpoints":3,)"
            R"("projects":2,"cwds":4,"cwd_cache_hits":10,"cwd_cache_misses":1,"stale_reads":5,"repairs":6,)"
            R"("last_cycle":{"branch_enumerations":1,"tree_scans":2,"derivations":3},)"
            R"("cumulative":{"branch_enumerations":10,"tree_scans":20,"derivations":30}})");
  IndexWriterStats cleared = full;
  cleared.last_error.reset();
  EXPECT_EQ(write_index_writer_stats_text(cleared).find("last_error"), std::string::npos);

  qel::test::TempDir dir;
  const auto path = dir.path() / "index" / "deeper" / "project-index-stats.json";
  ASSERT_TRUE(save_index_writer_stats(path, full));
  EXPECT_EQ(load_index_writer_stats(path), full);
  ASSERT_TRUE(save_index_writer_stats(path, cleared));
  EXPECT_EQ(load_index_writer_stats(path), cleared);
  EXPECT_EQ(load_index_writer_stats(dir.path() / "absent.json"), std::nullopt);
}

TEST(IndexWriterStatsFile, ReadsAndRefusals) {
  struct Case {
    const char* text;
    bool reads;
    const char* error = "";
  };
  const std::vector<Case> cases = {
      {R"({"last_error":null})", true},
      {R"({"future_counter":[1,{"x":2}],"endpoints":9})", true},
      {R"({"last_cycle":{"tree_scans":1}})", false, "missing field `branch_enumerations`"},
      {R"({"source_generation":null})", false, "invalid type: null"},
      {R"({"repairs":-1})", false, "invalid value: integer `-1`"},
      {R"({"pending_refresh":"true"})", false, "invalid type: string"},
      {R"({"endpoints":1,"endpoints":2})", false, "duplicate field `endpoints`"},
      {R"({"endpoints":1} x)", false, "trailing characters"},
  };
  qel::test::TempDir dir;
  for (const auto& c : cases) {
    auto r = read_index_writer_stats(c.text);
    const auto file = dir.write("stats.json", c.text);
    if (c.reads) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_TRUE(load_index_writer_stats(file)) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << " -> " << r.error().text();
    // A damaged file only hides the statistics.
    EXPECT_EQ(load_index_writer_stats(file), std::nullopt) << c.text;
  }
  auto only_error = read_index_writer_stats(R"({"last_error":"boom","endpoints":2})");
  ASSERT_TRUE(only_error);
  EXPECT_EQ(only_error->last_error, "boom");
  EXPECT_EQ(only_error->endpoints, 2u);
}

}  // namespace
}  // namespace qel::client
