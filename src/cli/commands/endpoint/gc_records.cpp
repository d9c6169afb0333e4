/*
 * Turns collector results into the JSON records and remedy texts that the `gc` command shows.
 * gc_remedy maps a verdict to its advice, and gc_record_json calls it too, so text and JSON output
 * give the same wording.
 */
#include "cli/commands/endpoint/gc_records.hpp"

#include "proto/json_build.hpp"

namespace qel::cli {

namespace json = proto::json;
using store::perchgc::Verdict;

// The returned views point at string literals, so they stay valid for the whole run and callers
// need not copy them.
std::optional<std::string_view> gc_remedy(Verdict v) {
  switch (v) {
    case Verdict::ResidueWithSpool:
      return "holds queued mail — read it with `qel inbox list --for <id>` before removing this directory by hand";
    case Verdict::ResidueEmpty:
      return "empty, and an empty dir is also what a bringup owns mid-create — remove it by hand only when no endpoint "
             "of that id is starting";
    case Verdict::ShieldedByRefusedParent:
      return "would qualify on its own, but an ancestor above it is refused — nothing under a refused directory is "
             "touched; resolve the parent first";
    // A verdict without a case here, including any added later, is shown with no remedy.
    default: return std::nullopt;
  }
}

json::JsonValue gc_record_json(const store::perchgc::CensusRow& row) {
  auto o = json::make_object();
  json::set(o, "id", json::make_string(row.name));
  json::set(o, "path", json::make_string(row.path.string()));
  json::set(o, "depth", json::make_number(row.depth));
  json::set(o, "class", json::make_string(std::string(store::perchgc::verdict_label(row.verdict))));
  json::set(o, "reaped", json::make_bool(row.reaped));
  auto remedy = gc_remedy(row.verdict);
  // The key is written even when there is no remedy, with a default-constructed value, so the set
  // of keys is the same in every record.
  json::set(o, "remedy", remedy ? json::make_string(std::string(*remedy)) : json::JsonValue());
  return o;
}

json::JsonValue gc_failure_json(const store::perchgc::FailureRow& row) {
  auto o = json::make_object();
  json::set(o, "path", json::make_string(row.path.string()));
  json::set(o, "error", json::make_string(row.message));
  return o;
}

}  // namespace qel::cli
