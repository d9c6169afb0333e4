#include "cli/core/record_routines.hpp"

#include "cli/core/output.hpp"
#include "proto/json_build.hpp"

namespace qel::cli {

namespace pj = proto::json;

namespace {

pj::JsonValue int_or_null(const std::optional<std::int64_t>& v) { return v ? pj::make_int(*v) : pj::JsonValue(); }

}  // namespace

pj::JsonValue spool_audit_json(const store::spool::AuditRow& row) {
  auto o = pj::make_object();
  pj::set(o, "id", pj::make_int(row.id));
  pj::set(o, "from", pj::make_string(row.from_id));
  pj::set(o, "delivered", pj::make_bool(row.delivered));
  pj::set(o, "taken_leg", pj::string_or_null(row.taken_leg));
  pj::set(o, "taken_sid", pj::string_or_null(row.taken_sid));
  pj::set(o, "taken_pid", int_or_null(row.taken_pid));
  pj::set(o, "taken_at_ms", int_or_null(row.taken_at_ms));
  return o;
}

std::string spool_audit_document(const std::vector<store::spool::AuditRow>& rows) {
  auto arr = pj::make_array();
  for (const auto& r : rows) pj::push(arr, spool_audit_json(r));
  return json_text(arr);
}

std::vector<KnownEndpoint> own_rule_targets(const std::vector<std::string>& ids) {
  std::vector<KnownEndpoint> out;
  for (const auto& id : ids) out.push_back({id, "this node's own rules name them", std::nullopt, KnownSource::RuleSubject});
  return out;
}

namespace adapter {

namespace {

// Components as the platform reads them: "." and "x/.." folded, a trailing separator
// not a component of its own.
std::filesystem::path components(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

const runtime::registry::LoadedAdapter* find_by_dir(const std::vector<runtime::registry::LoadedAdapter>& adapters,
                                                    const std::filesystem::path& dir) {
  const auto want = components(dir);
  for (const auto& a : adapters)
    if (components(a.record.source_dir) == want) return &a;
  return nullptr;
}

}  // namespace adapter

}  // namespace qel::cli
