/*
 * Turns the command line's output records into JSON values. The to_json overloads go through
 * written, which pairs a record with the field list from its json_def; the grant row is the
 * exception and is built key by key. A field list marks each member as plain, nullable or omitted,
 * and that choice decides what a script reading the output meets when a value is missing: a null
 * or no key at all. Renaming a key or changing its mark therefore changes the output format.
 */
#include "cli/core/json_records.hpp"

#include "proto/json_codec.hpp"

namespace qel::cli {

namespace {

namespace pj = proto::json;
using pj::field;
using R = pj::Read;
using W = pj::Write;

// Output only: nothing reads these back, so every field is written by one rule.
template <class T, class M>
pj::Field<T> nullable(std::string_view name, M T::*member) {
  // W::Always keeps the key in the output even when the member is empty, so a reader can count on
  // finding it, with null as its value.
  return field(name, member, R::Optional, W::Always);
}
template <class T, class M>
pj::Field<T> omitted(std::string_view name, M T::*member) {
  // W::SkipNone drops the key when the member is empty, so here a missing key says what a null
  // says under nullable. Moving a field from one helper to the other changes the shape of the
  // output.
  return field(name, member, R::OptionalDefaultNone, W::SkipNone);
}

// T must have a static json_def() returning its definition; a type without one does not compile
// here and needs a hand-written to_json, as the grant row has.
template <class T>
pj::JsonValue written(const T& r) {
  return pj::JsonValue(pj::write_record(r, T::json_def()));
}

}  // namespace

const pj::RecordDef<NotifJson>& NotifJson::json_def() {
  using T = NotifJson;
  // A local static is built on the first call, once even if several threads arrive together, and
  // later calls return the same object. Callers get a reference to it and must not expect a copy
  // of their own. The other definitions below work the same way.
  static const pj::RecordDef<T> d{"NotifJson",
                                  {field("notif_id", &T::notif_id), field("subnet", &T::subnet),
                                   field("kind", &T::kind), field("state", &T::state), field("from_id", &T::from_id),
                                   field("head", &T::head)}};
  return d;
}

const pj::RecordDef<ShellJson>& ShellJson::json_def() {
  using T = ShellJson;
  // A shell without an alias still shows the key: "alias" is null, not missing.
  static const pj::RecordDef<T> d{"ShellJson",
                                  {field("id", &T::id), nullable("alias", &T::alias), field("adapter", &T::adapter),
                                   field("status", &T::status)}};
  return d;
}

const pj::RecordDef<AdapterJson>& AdapterJson::json_def() {
  using T = AdapterJson;
  static const pj::RecordDef<T> d{"AdapterJson",
                                  {field("name", &T::name), field("kind", &T::kind), field("mode", &T::mode),
                                   nullable("version", &T::version), field("source_dir", &T::source_dir),
                                   field("active", &T::active)}};
  return d;
}

const pj::RecordDef<AdapterHintJson>& AdapterHintJson::json_def() {
  using T = AdapterHintJson;
  static const pj::RecordDef<T> d{
      "AdapterHintJson", {field("keywords", &T::keywords), field("text", &T::text), field("regex", &T::regex)}};
  return d;
}

const pj::RecordDef<MonicJson>& MonicJson::json_def() {
  using T = MonicJson;
  // Only the id and the unreadable flag are plain. The other four can be empty, and their keys
  // then stay as nulls, so an entry with no content to show has the same six keys as a full one.
  static const pj::RecordDef<T> d{"MonicJson",
                                  {field("id", &T::id), nullable("triggers", &T::triggers),
                                   nullable("text", &T::text), nullable("origin", &T::origin),
                                   nullable("set_ms", &T::set_ms), field("unreadable", &T::unreadable)}};
  return d;
}

const pj::RecordDef<SubnetNodeJson>& SubnetNodeJson::json_def() {
  using T = SubnetNodeJson;
  static const pj::RecordDef<T> d{"SubnetNodeJson",
                                  {field("node", &T::node), nullable("label", &T::label), field("active", &T::active),
                                   field("total", &T::total), field("online", &T::online)}};
  return d;
}

const pj::RecordDef<SubnetStatusJson>& SubnetStatusJson::json_def() {
  using T = SubnetStatusJson;
  // The last four keys are left out one by one, each by its own member. Nothing here ties
  // pending_seen_ms to pending_declared_mode, so code that fills the record has to set or clear
  // them together if they are meant to appear as a pair.
  static const pj::RecordDef<T> d{"SubnetStatusJson",
                                  {field("name", &T::name), field("node_count", &T::node_count),
                                   field("endpoint_count", &T::endpoint_count), field("nodes", &T::nodes),
                                   omitted("declared_mode", &T::declared_mode),
                                   omitted("captured_mode", &T::captured_mode),
                                   omitted("pending_declared_mode", &T::pending_declared_mode),
                                   omitted("pending_seen_ms", &T::pending_seen_ms)}};
  return d;
}

const pj::RecordDef<NodeSubnetCountJson>& NodeSubnetCountJson::json_def() {
  using T = NodeSubnetCountJson;
  static const pj::RecordDef<T> d{
      "NodeSubnetCountJson", {field("name", &T::name), field("nodes", &T::nodes), field("endpoints", &T::endpoints)}};
  return d;
}

const pj::RecordDef<LocalEndpointJson>& LocalEndpointJson::json_def() {
  using T = LocalEndpointJson;
  // Both marks are used here: with no address and no project, the output has "address" as null and
  // no "project" key.
  static const pj::RecordDef<T> d{"LocalEndpointJson",
                                  {field("id", &T::id), field("state", &T::state), nullable("address", &T::address),
                                   field("ready", &T::ready), field("alive", &T::alive),
                                   field("unbound", &T::unbound), omitted("project", &T::project),
                                   omitted("activity", &T::activity), omitted("host_error", &T::host_error),
                                   omitted("drop_dir", &T::drop_dir)}};
  return d;
}

const pj::RecordDef<SelfEndpointJson>& SelfEndpointJson::json_def() {
  using T = SelfEndpointJson;
  // Unlike in LocalEndpointJson, ready and alive are nullable here, so a reader of this record
  // must accept null beside true and false. The last four members appear only when they hold a
  // value, so a fault or host error shows up as an extra key.
  static const pj::RecordDef<T> d{"SelfEndpointJson",
                                  {field("id", &T::id), nullable("status", &T::status), nullable("ready", &T::ready),
                                   nullable("alive", &T::alive), field("unbound", &T::unbound),
                                   nullable("description", &T::description),
                                   nullable("psyche_host_error", &T::psyche_host_error),
                                   omitted("psyche_role_absent", &T::psyche_role_absent),
                                   omitted("translation_fault", &T::translation_fault),
                                   omitted("host_error", &T::host_error), omitted("drop_dir", &T::drop_dir)}};
  return d;
}

const pj::RecordDef<RosterEndpointJson>& RosterEndpointJson::json_def() {
  using T = RosterEndpointJson;
  // An endpoint with no label, resources, type or project prints "node_label" and "resources" as
  // null and has no "endpoint_type" or "project" key.
  static const pj::RecordDef<T> d{"RosterEndpointJson",
                                  {field("id", &T::id), field("node", &T::node),
                                   nullable("node_label", &T::node_label), field("status", &T::status),
                                   nullable("resources", &T::resources),
                                   omitted("endpoint_type", &T::endpoint_type), omitted("project", &T::project)}};
  return d;
}

const pj::RecordDef<RosterSubnetJson>& RosterSubnetJson::json_def() {
  using T = RosterSubnetJson;
  static const pj::RecordDef<T> d{"RosterSubnetJson", {field("name", &T::name), field("endpoints", &T::endpoints)}};
  return d;
}

const pj::RecordDef<UnlistedEndpointJson>& UnlistedEndpointJson::json_def() {
  using T = UnlistedEndpointJson;
  // Node and presence may be unknown and then print as null; provenance, state and evidence have
  // no such mark, so whoever fills the record must supply them.
  static const pj::RecordDef<T> d{"UnlistedEndpointJson",
                                  {field("id", &T::id), nullable("node", &T::node),
                                   field("provenance", &T::provenance), field("state", &T::state),
                                   field("evidence", &T::evidence), nullable("presence", &T::presence)}};
  return d;
}

const pj::RecordDef<AccessTargetJson>& AccessTargetJson::json_def() {
  using T = AccessTargetJson;
  static const pj::RecordDef<T> d{"AccessTargetJson",
                                  {field("endpoint", &T::endpoint), field("locked", &T::locked),
                                   field("open_by_surface_default", &T::open_by_surface_default),
                                   field("entities", &T::entities)}};
  return d;
}

// The stored grant row leaves a node-wide qualifier out; the listing shows it as null.
pj::JsonValue to_json(const store::GrantRow& r) {
  // The keys are listed by hand, so a member added to the stored row does not reach the output
  // until it is set here as well. Only the qualifier may be empty.
  auto o = pj::make_object();
  pj::set(o, "capability", pj::make_string(r.capability));
  pj::set(o, "agent", pj::make_string(r.agent));
  pj::set(o, "node", pj::make_string(r.node));
  pj::set(o, "qualifier", pj::string_or_null(r.qualifier));
  return o;
}

// This record brings its own json_def from the wire layer, so a change to the field list there
// also changes what the command line prints.
pj::JsonValue to_json(const wire::msg::ServiceStatus& r) { return written(r); }
pj::JsonValue to_json(const NotifJson& r) { return written(r); }
pj::JsonValue to_json(const ShellJson& r) { return written(r); }
pj::JsonValue to_json(const AdapterJson& r) { return written(r); }
pj::JsonValue to_json(const AdapterHintJson& r) { return written(r); }
pj::JsonValue to_json(const MonicJson& r) { return written(r); }
pj::JsonValue to_json(const SubnetNodeJson& r) { return written(r); }
pj::JsonValue to_json(const SubnetStatusJson& r) { return written(r); }
pj::JsonValue to_json(const NodeSubnetCountJson& r) { return written(r); }
pj::JsonValue to_json(const LocalEndpointJson& r) { return written(r); }
pj::JsonValue to_json(const SelfEndpointJson& r) { return written(r); }
pj::JsonValue to_json(const RosterEndpointJson& r) { return written(r); }
pj::JsonValue to_json(const RosterSubnetJson& r) { return written(r); }
pj::JsonValue to_json(const UnlistedEndpointJson& r) { return written(r); }
pj::JsonValue to_json(const AccessTargetJson& r) { return written(r); }

}  // namespace qel::cli
