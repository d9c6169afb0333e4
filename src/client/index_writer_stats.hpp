// The project index writer's statistics as node status shows them under
// `project_index`. What each counter counts is the writer's to define.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::client {

// The work of one index cycle, or of all cycles together.
struct CycleCounters {
  std::uint64_t branch_enumerations = 0;
  std::uint64_t tree_scans = 0;
  std::uint64_t derivations = 0;
  static const proto::json::RecordDef<CycleCounters>& json_def();
  bool operator==(const CycleCounters&) const = default;
};

// One counters value as its text (`last_cycle` or `cumulative`): all three required,
// the three-number array form accepted.
qel::Result<CycleCounters, proto::json::Error> read_cycle_counters(std::string_view text);

struct IndexWriterStats {
  std::uint64_t generated_ms = 0;
  std::string source_generation;
  bool pending_refresh = false;
  std::uint64_t last_run_ms = 0;
  std::uint64_t last_duration_ms = 0;
  std::optional<std::string> last_error;
  std::uint64_t endpoints = 0;
  std::uint64_t projects = 0;
  std::uint64_t cwds = 0;
  std::uint64_t cwd_cache_hits = 0;
  std::uint64_t cwd_cache_misses = 0;
  std::uint64_t stale_reads = 0;
  std::uint64_t repairs = 0;
  CycleCounters last_cycle;
  CycleCounters cumulative;
  bool operator==(const IndexWriterStats&) const = default;
};

// Objects with the keys in field order; `last_error` only when set, both counter
// objects always. The caller's writer does the printing.
proto::json::JsonValue to_json(const CycleCounters& c);
proto::json::JsonValue to_json(const IndexWriterStats& s);

}  // namespace qel::client
