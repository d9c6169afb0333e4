#include "client/index_writer_stats.hpp"

#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"

namespace qel::client {

namespace json = proto::json;

const json::RecordDef<CycleCounters>& CycleCounters::json_def() {
  using T = CycleCounters;
  static const json::RecordDef<T> d{"CycleCounters",
                                    {json::field("branch_enumerations", &T::branch_enumerations),
                                     json::field("tree_scans", &T::tree_scans),
                                     json::field("derivations", &T::derivations)}};
  return d;
}

qel::Result<CycleCounters, json::Error> read_cycle_counters(std::string_view text) {
  return json::parse_record<CycleCounters>(text);
}

json::JsonValue to_json(const CycleCounters& c) {
  auto o = json::make_object();
  json::set(o, "branch_enumerations", json::make_number(c.branch_enumerations));
  json::set(o, "tree_scans", json::make_number(c.tree_scans));
  json::set(o, "derivations", json::make_number(c.derivations));
  return o;
}

json::JsonValue to_json(const IndexWriterStats& s) {
  auto o = json::make_object();
  json::set(o, "generated_ms", json::make_number(s.generated_ms));
  json::set(o, "source_generation", json::make_string(s.source_generation));
  json::set(o, "pending_refresh", json::make_bool(s.pending_refresh));
  json::set(o, "last_run_ms", json::make_number(s.last_run_ms));
  json::set(o, "last_duration_ms", json::make_number(s.last_duration_ms));
  if (s.last_error) json::set(o, "last_error", json::make_string(*s.last_error));
  json::set(o, "endpoints", json::make_number(s.endpoints));
  json::set(o, "projects", json::make_number(s.projects));
  json::set(o, "cwds", json::make_number(s.cwds));
  json::set(o, "cwd_cache_hits", json::make_number(s.cwd_cache_hits));
  json::set(o, "cwd_cache_misses", json::make_number(s.cwd_cache_misses));
  json::set(o, "stale_reads", json::make_number(s.stale_reads));
  json::set(o, "repairs", json::make_number(s.repairs));
  json::set(o, "last_cycle", to_json(s.last_cycle));
  json::set(o, "cumulative", to_json(s.cumulative));
  return o;
}

}  // namespace qel::client
