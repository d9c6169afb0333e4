// The registry row of an endpoint (`Instance`) and a node's label (`NodeLabel`), as
// roster snapshots and registry feeds carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::proto::json {
template <class T>
struct RecordDef;
template <class E>
struct EnumDef;
}  // namespace qel::proto::json

namespace qel::wire {

// Written capitalised, unlike the lower-case rest states of an endpoint's own records.
enum class InstanceStatus : std::uint8_t { Active, Dormant, Suspended, Offline };
const proto::json::EnumDef<InstanceStatus>& enum_def(InstanceStatus);

struct Instance {
  std::string node;
  InstanceStatus status = InstanceStatus::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;
  bool bound = true;
  std::optional<std::string> controller_node;
  bool harness_only = false;
  std::optional<std::string> adapter;
  std::vector<std::string> recent_projects;
  bool controlled = false;

  static const proto::json::RecordDef<Instance>& json_def();
  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;
  static const proto::json::RecordDef<NodeLabel>& json_def();
  bool operator==(const NodeLabel&) const = default;
};

}  // namespace qel::wire
