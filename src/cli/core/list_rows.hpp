// The rows of the trust and agent listings, each built once from its records and then
// rendered twice: as the command's text line and as its --json record (every field in
// its fixed order, null for an absent value).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/launch/record_toml.hpp"
#include "runtime/manifest/manifest.hpp"
#include "store/context/monic_records.hpp"
#include "store/home/shell_records.hpp"
#include "store/trust/access_records.hpp"

namespace qel::proto::json {
class JsonValue;
}

namespace qel::cli {

// `grant list`: {capability, agent, node, qualifier}.
proto::json::JsonValue grant_row_json(const store::GrantRow& g);
// "<capability>:<agent>:<qualifier or *> @ <node>".
std::string grant_row_line(const store::GrantRow& g);

// `shell list`: {id, alias, adapter, status}.
struct ShellRow {
  std::string id;
  std::optional<std::string> alias;
  std::string adapter;
  std::string status;
};
ShellRow shell_row(std::string_view id, const store::ShellInfo& info);
proto::json::JsonValue shell_row_json(const ShellRow& r);

// `adapter list`: {name, kind, mode, version, source_dir, active}.
struct AdapterRow {
  std::string name;
  runtime::manifest::AdapterKind kind = runtime::manifest::AdapterKind::Harness;
  runtime::registry::RecordMode mode = runtime::registry::RecordMode::Copy;
  std::optional<std::string> version;  // none when the manifest cannot be loaded
  std::string source_dir;
  bool active = false;
};
// Loads the adapter's manifest for its version (the only file these builders read).
AdapterRow adapter_row(const std::filesystem::path& root, const runtime::registry::AdapterRecord& record);
proto::json::JsonValue adapter_row_json(const AdapterRow& r);
// "<name>: <Kind> <Mode> active|deregistered (from <source_dir>)".
std::string adapter_row_line(const AdapterRow& r);

// `endpoint monic list`: {id, triggers, text, origin, set_ms, unreadable}; an unreadable
// monic keeps only its id.
struct MonicRow {
  std::string id;
  std::optional<store::Monic> monic;
};
std::string_view monic_origin_text(store::MonicOrigin o);
proto::json::JsonValue monic_row_json(const MonicRow& r);

// Subnet prune and revoke: the first 8 characters of a node id and "…".
std::string short_node_label(std::string_view node_id);

}  // namespace qel::cli
