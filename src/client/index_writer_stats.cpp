/*
 * Converts the index writer's statistics to and from JSON and keeps them in a state file. Reading
 * relies on the field tables from json_def, while writing builds the objects by hand in to_json,
 * so the keys are listed twice and must stay in step. Saving and loading are built on these text
 * forms: saving reports its error, loading turns every failure into none.
 */
#include "client/index_writer_stats.hpp"

#include "platform/fs/fs.hpp"
#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"
#include "store/context/project_index.hpp"
#include "store/util/util.hpp"

namespace qel::client {

namespace json = proto::json;

// These fields name no read mode, unlike those of IndexWriterStats; that is what makes all three
// required.
const json::RecordDef<CycleCounters>& CycleCounters::json_def() {
  using T = CycleCounters;
  static const json::RecordDef<T> d{"CycleCounters",
                                    {json::field("branch_enumerations", &T::branch_enumerations),
                                     json::field("tree_scans", &T::tree_scans),
                                     json::field("derivations", &T::derivations)}};
  return d;
}

// Defaulted lets a text that lacks a field still read: {"endpoints":2} gives two endpoints, no
// pending refresh and zero counters. A new member needs an entry here and a matching line in
// to_json.
const json::RecordDef<IndexWriterStats>& IndexWriterStats::json_def() {
  using T = IndexWriterStats;
  using json::field;
  using R = json::Read;
  // Built on the first call and shared afterwards, so the returned reference stays valid for the
  // life of the program.
  static const json::RecordDef<T> d{"IndexWriterStats",
                                    {field("generated_ms", &T::generated_ms, R::Defaulted),
                                     field("source_generation", &T::source_generation, R::Defaulted),
                                     field("pending_refresh", &T::pending_refresh, R::Defaulted),
                                     field("last_run_ms", &T::last_run_ms, R::Defaulted),
                                     field("last_duration_ms", &T::last_duration_ms, R::Defaulted),
                                     field("last_error", &T::last_error, R::OptionalDefaultNone, json::Write::SkipNone),
                                     field("endpoints", &T::endpoints, R::Defaulted),
                                     field("projects", &T::projects, R::Defaulted),
                                     field("cwds", &T::cwds, R::Defaulted),
                                     field("cwd_cache_hits", &T::cwd_cache_hits, R::Defaulted),
                                     field("cwd_cache_misses", &T::cwd_cache_misses, R::Defaulted),
                                     field("stale_reads", &T::stale_reads, R::Defaulted),
                                     field("repairs", &T::repairs, R::Defaulted),
                                     field("last_cycle", &T::last_cycle, R::Defaulted),
                                     field("cumulative", &T::cumulative, R::Defaulted)}};
  return d;
}

qel::Result<IndexWriterStats, json::Error> read_index_writer_stats(std::string_view text) {
  return json::parse_record<IndexWriterStats>(text);
}

// The text follows the calls in to_json, not the table above, so a change to the table alone does
// not alter what is written.
std::string write_index_writer_stats_text(const IndexWriterStats& s) { return json::to_compact(to_json(s)); }

std::filesystem::path index_writer_stats_path() { return store::project_index::index_dir() / "project-index-stats.json"; }

// An error while making the directories is returned before the state file is touched.
qel::Result<void, platform::IoError> save_index_writer_stats(const std::filesystem::path& path,
                                                              const IndexWriterStats& s) {
  // A bare file name such as "stats.json" has no parent path, so there is no directory to make.
  if (path.has_parent_path())
    if (auto made = platform::fs::create_dirs(path.parent_path()); !made) return made;
  return store::save_state(path, write_index_writer_stats_text(s), false);
}

// The reason for a failure is dropped here; a caller that needs the parse error has to pass the
// text to read_index_writer_stats itself.
std::optional<IndexWriterStats> load_index_writer_stats(const std::filesystem::path& path) {
  auto text = store::read_state(path);
  if (!text) return std::nullopt;
  auto r = read_index_writer_stats(*text);
  if (!r) return std::nullopt;
  // r is a local that is not used again, so its strings can be moved out instead of copied.
  return std::move(*r);
}

std::optional<IndexWriterStats> load_index_writer_stats() { return load_index_writer_stats(index_writer_stats_path()); }

qel::Result<CycleCounters, json::Error> read_cycle_counters(std::string_view text) {
  return json::parse_record<CycleCounters>(text);
}

// The keys must be spelled as in json_def. The compiler does not compare them, and since the
// reader requires all three, a misspelt one would make the written statistics unreadable.
json::JsonValue to_json(const CycleCounters& c) {
  auto o = json::make_object();
  json::set(o, "branch_enumerations", json::make_number(c.branch_enumerations));
  json::set(o, "tree_scans", json::make_number(c.tree_scans));
  json::set(o, "derivations", json::make_number(c.derivations));
  return o;
}

// A key misspelt here is harder to notice than one in the counters, because the reader does not
// report a missing Defaulted field.
json::JsonValue to_json(const IndexWriterStats& s) {
  auto o = json::make_object();
  json::set(o, "generated_ms", json::make_number(s.generated_ms));
  json::set(o, "source_generation", json::make_string(s.source_generation));
  json::set(o, "pending_refresh", json::make_bool(s.pending_refresh));
  json::set(o, "last_run_ms", json::make_number(s.last_run_ms));
  json::set(o, "last_duration_ms", json::make_number(s.last_duration_ms));
  // Leaving the key out matches the reader, which takes a missing last_error as none, so an unset
  // error survives writing and reading.
  if (s.last_error) json::set(o, "last_error", json::make_string(*s.last_error));
  json::set(o, "endpoints", json::make_number(s.endpoints));
  json::set(o, "projects", json::make_number(s.projects));
  json::set(o, "cwds", json::make_number(s.cwds));
  json::set(o, "cwd_cache_hits", json::make_number(s.cwd_cache_hits));
  json::set(o, "cwd_cache_misses", json::make_number(s.cwd_cache_misses));
  json::set(o, "stale_reads", json::make_number(s.stale_reads));
  json::set(o, "repairs", json::make_number(s.repairs));
  // The CycleCounters overload writes its three keys even when they are zero, as the reader needs
  // them once the object is present.
  json::set(o, "last_cycle", to_json(s.last_cycle));
  json::set(o, "cumulative", to_json(s.cumulative));
  return o;
}

}  // namespace qel::client
