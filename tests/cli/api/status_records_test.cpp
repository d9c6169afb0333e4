#include <string>

#include <gtest/gtest.h>

#include "client/index_writer_stats.hpp"
#include "proto/json.hpp"
#include "wire/files/daemon_records.hpp"

namespace {

using qel::client::CycleCounters;
using qel::client::IndexWriterStats;

TEST(StatusRecordForms, IndexWriterStatsPrettyFormLeavesOutOnlyAnAbsentError) {
  IndexWriterStats s;
  s.generated_ms = 1700000000000;
  s.source_generation = "g7";
  s.pending_refresh = true;
  s.last_run_ms = 1700000000100;
  s.last_duration_ms = 12;
  s.endpoints = 3;
  s.projects = 2;
  s.cwds = 4;
  s.cwd_cache_hits = 5;
  s.cwd_cache_misses = 1;
  s.stale_reads = 0;
  s.repairs = 6;
  s.cumulative = CycleCounters{9, 8, 7};
  EXPECT_EQ(qel::proto::json::to_pretty(qel::client::to_json(s)),
            "{\n"
            "  \"generated_ms\": 1700000000000,\n"
            "  \"source_generation\": \"g7\",\n"
            "  \"pending_refresh\": true,\n"
            "  \"last_run_ms\": 1700000000100,\n"
            "  \"last_duration_ms\": 12,\n"
            "  \"endpoints\": 3,\n"
            "  \"projects\": 2,\n"
            "  \"cwds\": 4,\n"
            "  \"cwd_cache_hits\": 5,\n"
            "  \"cwd_cache_misses\": 1,\n"
            "  \"stale_reads\": 0,\n"
            "  \"repairs\": 6,\n"
            "  \"last_cycle\": {\n"
            "    \"branch_enumerations\": 0,\n"
            "    \"tree_scans\": 0,\n"
            "    \"derivations\": 0\n"
            "  },\n"
            "  \"cumulative\": {\n"
            "    \"branch_enumerations\": 9,\n"
            "    \"tree_scans\": 8,\n"
            "    \"derivations\": 7\n"
            "  }\n"
            "}");
  s.last_error = "walk failed";
  const std::string with = qel::proto::json::to_compact(qel::client::to_json(s));
  EXPECT_NE(with.find(R"("last_duration_ms":12,"last_error":"walk failed","endpoints":3)"), std::string::npos) << with;
}

TEST(StatusRecordForms, PumpHealthMapSortedAndEmptyOnesLeftOut) {
  qel::wire::PumpHealth h;
  h.peers_total = 2;
  h.live_peers = 1;
  h.last_dial_ok_ms = 5;
  EXPECT_EQ(qel::wire::write_pump_health(h), R"({"peers_total":2,"live_peers":1,"last_dial_ok_ms":5})");
  h.failing = {{"z", "timeout"}, {"c", "refused"}};
  const std::string both = qel::wire::write_pump_health(h);
  EXPECT_NE(both.find(R"("failing":{"c":"refused","z":"timeout"})"), std::string::npos) << both;
}

}  // namespace
