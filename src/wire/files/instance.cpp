/*
 * Maps registry rows and node labels to JSON through static tables that pair each key with a
 * member and say how a missing or empty value is treated. The status table gives the enumerators
 * their spelling, and the codec macros at the end name the two record types.
 */
#include "wire/files/instance.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire {

namespace json = proto::json;
using json::field;
using json::Read;
using json::Write;

// The argument's value is not used; its type alone selects this overload.
const json::EnumDef<InstanceStatus>& enum_def(InstanceStatus) {
  static const json::EnumDef<InstanceStatus> d{"InstanceStatus",
                                               {{InstanceStatus::Active, "Active"},
                                                {InstanceStatus::Dormant, "Dormant"},
                                                {InstanceStatus::Suspended, "Suspended"},
                                                {InstanceStatus::Offline, "Offline"}}};
  return d;
}

// Three keys, node, status and epoch, carry no leniency; the others may be missing. A row with
// only those three set is written with four keys, since bound is always written. A missing bound
// reads as true, not as the usual false of a bool, so this table's default and the member's
// initialiser in the struct have to stay the same.
const json::RecordDef<Instance>& Instance::json_def() {
  static const json::RecordDef<Instance> d{
      "Instance",
      {
          field("node", &Instance::node),
          field("status", &Instance::status),
          field("epoch", &Instance::epoch),
          field("resources", &Instance::resources, Read::OptionalDefaultNone, Write::SkipNone),
          field("last_active_ms", &Instance::last_active_ms, Read::OptionalDefaultNone,
                Write::SkipNone),
          field("shell_adapters", &Instance::shell_adapters, Read::Defaulted, Write::SkipEmpty),
          field("node_label", &Instance::node_label, Read::OptionalDefaultNone, Write::SkipNone),
          field("machine_id", &Instance::machine_id, Read::OptionalDefaultNone, Write::SkipNone),
          field("endpoint_type", &Instance::endpoint_type, Read::OptionalDefaultNone,
                Write::SkipNone),
          field("bound", &Instance::bound, Read::Defaulted, Write::Always, true),
          field("controller_node", &Instance::controller_node, Read::OptionalDefaultNone,
                Write::SkipNone),
          field("harness_only", &Instance::harness_only, Read::Defaulted, Write::SkipDefault),
          field("adapter", &Instance::adapter, Read::OptionalDefaultNone, Write::SkipNone),
          field("recent_projects", &Instance::recent_projects, Read::Defaulted, Write::SkipEmpty),
          field("controlled", &Instance::controlled, Read::Defaulted, Write::SkipDefault),
      }};
  return d;
}

const json::RecordDef<NodeLabel>& NodeLabel::json_def() {
  static const json::RecordDef<NodeLabel> d{
      "NodeLabel", {field("label", &NodeLabel::label), field("epoch", &NodeLabel::epoch)}};
  return d;
}

}  // namespace qel::wire

QEL_WIRE_CODEC(qel::wire::Instance);
QEL_WIRE_CODEC(qel::wire::NodeLabel);
