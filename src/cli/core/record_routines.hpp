// Small routines that turn records into output or pick rows out of lists, shared by
// the commands that list and report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// A row with the flag a three-state field resolved to.
template <class Row>
struct FlaggedRow {
  Row row;
  bool flag = false;
  bool operator==(const FlaggedRow&) const = default;
};

// `field(row)` is the row's three-state value: 0 gives true, 1 gives false, and any
// other value takes the next of `flags` in row order (false once they run out).
template <class Row, class Field>
std::vector<FlaggedRow<Row>> resolve_tri_flags(const std::vector<Row>& rows, Field field,
                                               const std::vector<bool>& flags) {
  std::vector<FlaggedRow<Row>> out;
  out.reserve(rows.size());
  std::size_t next = 0;
  for (const auto& r : rows) {
    const auto v = field(r);
    bool flag;
    if (v == 0)
      flag = true;
    else if (v == 1)
      flag = false;
    else
      flag = next < flags.size() ? flags[next++] : false;
    out.push_back({r, flag});
  }
  return out;
}

// The rows copied into a wider record that derives from theirs; whatever the wider
// record adds (its optional texts) is left empty.
template <class Wide, class Row>
std::vector<Wide> widen_status_rows(const std::vector<Row>& rows) {
  static_assert(std::is_base_of_v<Row, Wide>, "the wider record extends the row");
  std::vector<Wide> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    Wide w{};
    static_cast<Row&>(w) = r;
    out.push_back(std::move(w));
  }
  return out;
}

// A row with its code.
template <class Row>
struct CodedRow {
  Row row;
  int code = 0;
  bool operator==(const CodedRow&) const = default;
};

// A row whose `text(row)` is empty (none) gets 4; every other row takes the next of
// `codes` in row order (3 once they run out). Rows without the text use up no code.
template <class Row, class Text>
std::vector<CodedRow<Row>> row_codes(const std::vector<Row>& rows, Text text, const std::vector<int>& codes) {
  std::vector<CodedRow<Row>> out;
  out.reserve(rows.size());
  std::size_t next = 0;
  for (const auto& r : rows) {
    const auto& t = text(r);
    int code = 4;
    if (t) code = next < codes.size() ? codes[next++] : 3;
    out.push_back({r, code});
  }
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
