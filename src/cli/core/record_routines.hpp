// Small routines that turn records into output or pick rows out of lists, shared by
// the commands that list and report.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/route/known_endpoints.hpp"
#include "proto/json.hpp"
#include "runtime/registry/registry.hpp"
#include "store/db/spool.hpp"

namespace qel::cli {

// One audit row: id, from, delivered, taken_leg, taken_sid, taken_pid, taken_at_ms
// (the taker's members null while nobody took it).
proto::json::JsonValue spool_audit_json(const store::spool::AuditRow& row);
// The rows as one pretty-printed array.
std::string spool_audit_document(const std::vector<store::spool::AuditRow>& rows);

// The adapters whose kind is harness; shell adapters left out, order kept. Either
// registry's loaded form (record and manifest).
template <class Loaded>
std::vector<Loaded> harness_adapters_only(const std::vector<Loaded>& adapters) {
  std::vector<Loaded> out;
  for (const auto& a : adapters)
    if (a.manifest.adapter.kind == runtime::manifest::AdapterKind::Harness) out.push_back(a);
  return out;
}

// One target per endpoint id this node's own access rules name.
std::vector<KnownEndpoint> own_rule_targets(const std::vector<std::string>& ids);

namespace adapter {

// The first adapter registered from `dir`, the paths compared component by component.
const runtime::registry::LoadedAdapter* find_by_dir(const std::vector<runtime::registry::LoadedAdapter>& adapters,
                                                    const std::filesystem::path& dir);

}  // namespace adapter

}  // namespace qel::cli
