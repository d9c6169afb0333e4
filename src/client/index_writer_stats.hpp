// The project index writer's statistics as node status shows them under
// `project_index`. What each counter counts is the writer's to define.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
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
  static const proto::json::RecordDef<IndexWriterStats>& json_def();
  bool operator==(const IndexWriterStats&) const = default;
};

// Every field may be left out and takes its zero value; `last_error` null is none. A
// counters object present but short of a field fails the whole read.
qel::Result<IndexWriterStats, proto::json::Error> read_index_writer_stats(std::string_view text);
// One compact object, fields in declaration order, `last_error` only when set.
std::string write_index_writer_stats_text(const IndexWriterStats& s);

// project-index-stats.json beside the project index.
std::filesystem::path index_writer_stats_path();
// Makes the parent directories and replaces the file in one step; a failure leaves the
// earlier file.
qel::Result<void, platform::IoError> save_index_writer_stats(const std::filesystem::path& path,
                                                              const IndexWriterStats& s);
// The record, or none when the file is absent, unreadable or does not read.
std::optional<IndexWriterStats> load_index_writer_stats(const std::filesystem::path& path);
std::optional<IndexWriterStats> load_index_writer_stats();

// Objects with the keys in field order; `last_error` only when set, both counter
// objects always. The caller's writer does the printing.
proto::json::JsonValue to_json(const CycleCounters& c);
proto::json::JsonValue to_json(const IndexWriterStats& s);

}  // namespace qel::client
