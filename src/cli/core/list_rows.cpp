#include "cli/core/list_rows.hpp"

#include "cli/core/enum_names.hpp"
#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"
#include "runtime/registry/registry.hpp"

namespace qel::cli {

namespace json = proto::json;

json::JsonValue grant_row_json(const store::GrantRow& g) {
  auto o = json::make_object();
  json::set(o, "capability", json::make_string(g.capability));
  json::set(o, "agent", json::make_string(g.agent));
  json::set(o, "node", json::make_string(g.node));
  json::set(o, "qualifier", json::string_or_null(g.qualifier));
  return o;
}

std::string grant_row_line(const store::GrantRow& g) {
  return g.capability + ":" + g.agent + ":" + g.qualifier.value_or("*") + " @ " + g.node;
}

ShellRow shell_row(std::string_view id, const store::ShellInfo& info) {
  return ShellRow{std::string(id), info.alias, info.adapter_name, info.status};
}

json::JsonValue shell_row_json(const ShellRow& r) {
  auto o = json::make_object();
  json::set(o, "id", json::make_string(r.id));
  json::set(o, "alias", json::string_or_null(r.alias));
  json::set(o, "adapter", json::make_string(r.adapter));
  json::set(o, "status", json::make_string(r.status));
  return o;
}

AdapterRow adapter_row(const std::filesystem::path& root, const runtime::registry::AdapterRecord& record) {
  AdapterRow r{record.name, record.kind, record.mode, std::nullopt, record.source_dir, record.active};
  if (auto m = runtime::registry::load_adapter_manifest(root, record)) r.version = m->adapter.version;
  return r;
}

json::JsonValue adapter_row_json(const AdapterRow& r) {
  auto o = json::make_object();
  json::set(o, "name", json::make_string(r.name));
  json::set(o, "kind", json::make_string(std::string(display_name(r.kind))));
  json::set(o, "mode", json::make_string(std::string(display_name(r.mode))));
  json::set(o, "version", json::string_or_null(r.version));
  json::set(o, "source_dir", json::make_string(r.source_dir));
  json::set(o, "active", json::make_bool(r.active));
  return o;
}

std::string adapter_row_line(const AdapterRow& r) {
  return r.name + ": " + std::string(display_name(r.kind)) + " " + std::string(display_name(r.mode)) + " " +
         (r.active ? "active" : "deregistered") + " (from " + r.source_dir + ")";
}

std::string_view monic_origin_text(store::MonicOrigin o) {
  switch (o) {
    case store::MonicOrigin::Manual: return "written here";
    case store::MonicOrigin::KnockApprove: return "imparted at a knock";
    case store::MonicOrigin::Clone: return "inherited by clone";
  }
  return "written here";
}

json::JsonValue monic_row_json(const MonicRow& r) {
  auto o = json::make_object();
  json::set(o, "id", json::make_string(r.id));
  if (r.monic) {
    auto triggers = json::make_array();
    for (const auto& t : r.monic->triggers) json::push(triggers, json::to_json_value(t));
    json::set(o, "triggers", std::move(triggers));
    json::set(o, "text", json::make_string(r.monic->text));
    json::set(o, "origin", json::make_string(std::string(monic_origin_text(r.monic->origin))));
    json::set(o, "set_ms", json::make_number(r.monic->set_ms));
  } else {
    for (const char* k : {"triggers", "text", "origin", "set_ms"}) json::set(o, k, json::JsonValue());
  }
  json::set(o, "unreadable", json::make_bool(!r.monic));
  return o;
}

std::string short_node_label(std::string_view node_id) { return std::string(node_id.substr(0, 8)) + "\u2026"; }

}  // namespace qel::cli
