// The records that listing and status commands print under --json. A command builds
// these once from its rows and renders them; its table comes from the same rows.
// Member order is declaration order. "null" members are always written (null when
// absent); "omitted" members are left out when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "store/context/monic_records.hpp"
#include "store/access/access_records.hpp"
#include "wire/local/msg_service.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}

namespace qel::cli {

// `notif list`.
struct NotifJson {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string state;
  std::string from_id;
  std::string head;
  static const proto::json::RecordDef<NotifJson>& json_def();
  bool operator==(const NotifJson&) const = default;
};

// The shell listing.
struct ShellJson {
  std::string id;
  std::optional<std::string> alias;  // null
  std::string adapter;
  std::string status;
  static const proto::json::RecordDef<ShellJson>& json_def();
  bool operator==(const ShellJson&) const = default;
};

// The adapter listing.
struct AdapterJson {
  std::string name;
  std::string kind;
  std::string mode;
  std::optional<std::string> version;  // null
  std::string source_dir;
  bool active = false;
  static const proto::json::RecordDef<AdapterJson>& json_def();
  bool operator==(const AdapterJson&) const = default;
};

// An adapter's declared hints.
struct AdapterHintJson {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
  static const proto::json::RecordDef<AdapterHintJson>& json_def();
  bool operator==(const AdapterHintJson&) const = default;
};

// The monic listing. An unreadable monic keeps only its id.
struct MonicJson {
  std::string id;
  std::optional<std::vector<store::Trigger>> triggers;  // null; an empty list is []
  std::optional<std::string> text;                      // null
  std::optional<std::string> origin;                    // null
  std::optional<std::uint64_t> set_ms;                  // null
  bool unreadable = false;
  static const proto::json::RecordDef<MonicJson>& json_def();
  bool operator==(const MonicJson&) const = default;
};

// One node of a subnet under `subnet status`.
struct SubnetNodeJson {
  std::string node;
  std::optional<std::string> label;  // null
  std::uint64_t active = 0;
  std::uint64_t total = 0;
  bool online = false;
  static const proto::json::RecordDef<SubnetNodeJson>& json_def();
  bool operator==(const SubnetNodeJson&) const = default;
};

// `subnet status`.
struct SubnetStatusJson {
  std::string name;
  std::uint64_t node_count = 0;
  std::uint64_t endpoint_count = 0;
  std::vector<SubnetNodeJson> nodes;
  std::optional<std::string> declared_mode;          // omitted
  std::optional<std::string> captured_mode;          // omitted
  std::optional<std::string> pending_declared_mode;  // omitted
  std::optional<std::uint64_t> pending_seen_ms;      // omitted
  static const proto::json::RecordDef<SubnetStatusJson>& json_def();
  bool operator==(const SubnetStatusJson&) const = default;
};

// A subnet's counts under `node status`.
struct NodeSubnetCountJson {
  std::string name;
  std::uint64_t nodes = 0;
  std::uint64_t endpoints = 0;
  static const proto::json::RecordDef<NodeSubnetCountJson>& json_def();
  bool operator==(const NodeSubnetCountJson&) const = default;
};

// A perch of this node (`endpoint list` "local", `node status` "local_endpoints").
struct LocalEndpointJson {
  std::string id;
  std::string state;
  std::optional<std::string> address;  // null
  bool ready = false;
  bool alive = false;
  bool unbound = false;
  std::optional<std::string> project;     // omitted
  std::optional<std::string> activity;    // omitted
  std::optional<std::string> host_error;  // omitted
  std::optional<std::string> drop_dir;    // omitted
  static const proto::json::RecordDef<LocalEndpointJson>& json_def();
  bool operator==(const LocalEndpointJson&) const = default;
};

// The calling session's own endpoint (`endpoint list` "self").
struct SelfEndpointJson {
  std::string id;
  std::optional<std::string> status;  // null
  std::optional<bool> ready;          // null
  std::optional<bool> alive;          // null
  bool unbound = false;
  std::optional<std::string> description;        // null
  std::optional<std::string> psyche_host_error;  // null
  std::optional<std::string> psyche_role_absent;  // omitted
  std::optional<std::string> translation_fault;   // omitted
  std::optional<std::string> host_error;          // omitted
  std::optional<std::string> drop_dir;            // omitted
  static const proto::json::RecordDef<SelfEndpointJson>& json_def();
  bool operator==(const SelfEndpointJson&) const = default;
};

// An endpoint of a subnet's roster (`endpoint list`).
struct RosterEndpointJson {
  std::string id;
  std::string node;
  std::optional<std::string> node_label;  // null
  std::string status;                     // "Active", "Dormant", "Suspended" or "Offline"
  std::optional<std::string> resources;   // null
  std::optional<std::string> endpoint_type;  // omitted
  std::optional<std::string> project;        // omitted
  static const proto::json::RecordDef<RosterEndpointJson>& json_def();
  bool operator==(const RosterEndpointJson&) const = default;
};

struct RosterSubnetJson {
  std::string name;
  std::vector<RosterEndpointJson> endpoints;
  static const proto::json::RecordDef<RosterSubnetJson>& json_def();
  bool operator==(const RosterSubnetJson&) const = default;
};

// An endpoint known only from this node's own records (`endpoint list` "unlisted").
struct UnlistedEndpointJson {
  std::string id;
  std::optional<std::string> node;  // null
  std::string provenance;
  std::string state;
  std::string evidence;
  std::optional<std::string> presence;  // null
  static const proto::json::RecordDef<UnlistedEndpointJson>& json_def();
  bool operator==(const UnlistedEndpointJson&) const = default;
};

// One target of the bare `endpoint access`; its entities are already written records.
struct AccessTargetJson {
  std::string endpoint;
  bool locked = false;
  std::vector<std::string> open_by_surface_default;
  std::vector<proto::json::JsonValue> entities;
  static const proto::json::RecordDef<AccessTargetJson>& json_def();
};

// The one serializer per record.
proto::json::JsonValue to_json(const store::GrantRow& r);
proto::json::JsonValue to_json(const wire::msg::ServiceStatus& r);
proto::json::JsonValue to_json(const NotifJson& r);
proto::json::JsonValue to_json(const ShellJson& r);
proto::json::JsonValue to_json(const AdapterJson& r);
proto::json::JsonValue to_json(const AdapterHintJson& r);
proto::json::JsonValue to_json(const MonicJson& r);
proto::json::JsonValue to_json(const SubnetNodeJson& r);
proto::json::JsonValue to_json(const SubnetStatusJson& r);
proto::json::JsonValue to_json(const NodeSubnetCountJson& r);
proto::json::JsonValue to_json(const LocalEndpointJson& r);
proto::json::JsonValue to_json(const SelfEndpointJson& r);
proto::json::JsonValue to_json(const RosterEndpointJson& r);
proto::json::JsonValue to_json(const RosterSubnetJson& r);
proto::json::JsonValue to_json(const UnlistedEndpointJson& r);
proto::json::JsonValue to_json(const AccessTargetJson& r);

// The records in the command's order, as one array.
template <class R>
proto::json::JsonValue json_array(const std::vector<R>& rows) {
  proto::json::JsonValue arr = proto::json::make_array();
  for (const auto& r : rows) proto::json::push(arr, to_json(r));
  return arr;
}

}  // namespace qel::cli
