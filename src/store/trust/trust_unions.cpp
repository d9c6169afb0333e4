/*
 * Turns the tagged unions into JSON objects and back, driven by one static table per union. Each
 * table pairs a tag spelling with a reader, and its order must match the alternatives of the
 * union's std::variant, because writing and the tag accessors look up the spelling by
 * value.index(). Reading finds the entry by tag; writing visits the held alternative and takes its
 * fields from a record definition, the same one that reading uses when the variant has fields. The
 * inbound record differs: its verdict lies flat beside the process fields, so its reader sorts the
 * members first and decodes the verdict last.
 */
#include "store/trust/trust_unions.hpp"

#include <array>
#include <span>
#include <vector>

#include "platform/result.hpp"
#include "store/trust/trust_unions_codec.hpp"

namespace qel::store {

namespace {

using proto::json::Kind;
using proto::json::Member;
using proto::json::Node;
using proto::json::OffsetError;
using proto::json::ordered_json;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Result;
using proto::json::TaggedVariant;
using proto::json::VariantContent;
using proto::json::Write;
using proto::json::field;

// A variant with fields of union U, read by the record rules.
template <class U, class V, const RecordDef<V>& (*Def)()>
TaggedVariant<U> with_fields(std::string_view tag) {
  // Def is a template argument, so the lambda captures nothing and fetches the definition only
  // when a value of this variant is read. A field error is passed on as it is; on success the
  // variant is moved into U.
  return TaggedVariant<U>{tag, [](const VariantContent& c) -> Result<U> {
                            auto r = proto::json::read_variant_fields(c, Def());
                            if (!r) return std::unexpected(r.error());
                            return U{std::move(*r)};
                          }};
}

// A variant without fields.
template <class U, class V>
TaggedVariant<U> unit(std::string_view tag) {
  // No record definition takes part in reading a unit variant: read_unit_variant decides whether
  // the content is acceptable, and V is then built from its defaults. Its definition is needed
  // only by write_tagged.
  return TaggedVariant<U>{tag, [](const VariantContent& c) -> Result<U> {
                            auto r = proto::json::read_unit_variant(c);
                            if (!r) return std::unexpected(r.error());
                            return U{V{}};
                          }};
}

// Supplies the list of accepted tags for the unknown-variant error, in table order. The views stay
// valid after the return because the tables are static.
template <class U>
std::vector<std::string_view> spellings(const std::vector<TaggedVariant<U>>& vs) {
  std::vector<std::string_view> names;
  for (auto& v : vs) names.push_back(v.tag);
  return names;
}

// Writes the tag of the held variant, then its fields: `def_of` maps each variant
// type to its record definition.
template <class U, class DefOf>
ordered_json write_tagged(const U& u, std::string_view tag_name,
                          const std::vector<TaggedVariant<U>>& vs, DefOf def_of) {
  return std::visit(
      [&](const auto& v) {
        // The index picks the spelling while the visit picks the type, so the two must agree: a
        // Subject holding Node has index 1, and entry 1 is "node". A table out of step with the
        // variant would write one variant's tag over another's fields.
        return proto::json::write_internally_tagged(tag_name, vs[u.value.index()].tag, v,
                                                    def_of(v));
      },
      u.value);
}

// ---- Subject ----

const RecordDef<Subject::SenderEndpoint>& sender_endpoint_def() {
  // Built on the first call and kept until the program ends, so callers may hold the reference;
  // the other definitions work the same way. The key string is the name used in the JSON, so
  // changing it changes the stored format.
  static const RecordDef<Subject::SenderEndpoint> d{
      "SenderEndpoint", {field("id", &Subject::SenderEndpoint::id)}, false, false,
      "struct variant Subject::SenderEndpoint"};
  return d;
}
const RecordDef<Subject::Node>& subject_node_def() {
  static const RecordDef<Subject::Node> d{"Node", {field("node", &Subject::Node::node)}, false,
                                          false, "struct variant Subject::Node"};
  return d;
}
const RecordDef<Subject::SubnetWildcard>& subnet_wildcard_def() {
  static const RecordDef<Subject::SubnetWildcard> d{
      "SubnetWildcard", {field("subnet", &Subject::SubnetWildcard::subnet)}, false, false,
      "struct variant Subject::SubnetWildcard"};
  return d;
}

// Entry order repeats Subject::Value: SenderEndpoint 0, Node 1, SubnetWildcard 2. The compiler
// does not check this, so a new alternative needs its entry at the same position here.
const std::vector<TaggedVariant<Subject>>& subject_variants() {
  static const std::vector<TaggedVariant<Subject>> vs{
      with_fields<Subject, Subject::SenderEndpoint, &sender_endpoint_def>("sender-endpoint"),
      with_fields<Subject, Subject::Node, &subject_node_def>("node"),
      with_fields<Subject, Subject::SubnetWildcard, &subnet_wildcard_def>("subnet-wildcard")};
  return vs;
}

// The argument only selects the overload; its value is not used. Because std::visit instantiates
// the call for every alternative, an alternative without an overload here fails to compile.
struct SubjectDefs {
  const RecordDef<Subject::SenderEndpoint>& operator()(const Subject::SenderEndpoint&) const {
    return sender_endpoint_def();
  }
  const RecordDef<Subject::Node>& operator()(const Subject::Node&) const { return subject_node_def(); }
  const RecordDef<Subject::SubnetWildcard>& operator()(const Subject::SubnetWildcard&) const {
    return subnet_wildcard_def();
  }
};

// ---- InvalScope ----

const RecordDef<InvalScope::Global>& global_def() {
  static const RecordDef<InvalScope::Global> d{"Global", {}, false, false,
                                               "unit variant InvalScope::Global"};
  return d;
}
const RecordDef<InvalScope::Endpoint>& inval_endpoint_def() {
  // Only cwd is optional, and in both directions: a missing key reads as no value, and no value
  // writes no key. An Endpoint with id "a" and no cwd becomes {"scope":"endpoint","id":"a"}.
  static const RecordDef<InvalScope::Endpoint> d{
      "Endpoint",
      {field("id", &InvalScope::Endpoint::id),
       field("cwd", &InvalScope::Endpoint::cwd, Read::OptionalDefaultNone, Write::SkipNone)},
      false,
      false,
      "struct variant InvalScope::Endpoint"};
  return d;
}

// Same order as InvalScope::Value. A default-constructed scope holds the first alternative, index
// 0, and is therefore written as "global".
const std::vector<TaggedVariant<InvalScope>>& inval_variants() {
  static const std::vector<TaggedVariant<InvalScope>> vs{
      unit<InvalScope, InvalScope::Global>("global"),
      with_fields<InvalScope, InvalScope::Endpoint, &inval_endpoint_def>("endpoint")};
  return vs;
}

struct InvalDefs {
  const RecordDef<InvalScope::Global>& operator()(const InvalScope::Global&) const { return global_def(); }
  const RecordDef<InvalScope::Endpoint>& operator()(const InvalScope::Endpoint&) const {
    return inval_endpoint_def();
  }
};

// ---- InboundVerdict ----

const RecordDef<InboundVerdict::Ok>& ok_def() {
  // With an empty field list the tag is all that gets written, so this verdict adds just
  // "verdict":"ok" to the record.
  static const RecordDef<InboundVerdict::Ok> d{"Ok", {}, false, false,
                                               "unit variant InboundVerdict::Ok"};
  return d;
}
const RecordDef<InboundVerdict::Missing>& missing_def() {
  static const RecordDef<InboundVerdict::Missing> d{
      "Missing", {field("fix", &InboundVerdict::Missing::fix)}, false, false,
      "struct variant InboundVerdict::Missing"};
  return d;
}
const RecordDef<InboundVerdict::PathMismatch>& path_mismatch_def() {
  static const RecordDef<InboundVerdict::PathMismatch> d{
      "PathMismatch",
      {field("rule_path", &InboundVerdict::PathMismatch::rule_path),
       field("running_path", &InboundVerdict::PathMismatch::running_path),
       field("fix", &InboundVerdict::PathMismatch::fix)},
      false,
      false,
      "struct variant InboundVerdict::PathMismatch"};
  return d;
}
const RecordDef<InboundVerdict::Blocked>& blocked_def() {
  static const RecordDef<InboundVerdict::Blocked> d{
      "Blocked",
      {field("firewall", &InboundVerdict::Blocked::firewall),
       field("fix", &InboundVerdict::Blocked::fix)},
      false,
      false,
      "struct variant InboundVerdict::Blocked"};
  return d;
}
const RecordDef<InboundVerdict::Unverified>& unverified_def() {
  static const RecordDef<InboundVerdict::Unverified> d{
      "Unverified",
      {field("firewall", &InboundVerdict::Unverified::firewall),
       field("check", &InboundVerdict::Unverified::check)},
      false,
      false,
      "struct variant InboundVerdict::Unverified"};
  return d;
}
const RecordDef<InboundVerdict::Unknown>& unknown_def() {
  // The reason is left out when there is none, so such a record reads as before.
  static const RecordDef<InboundVerdict::Unknown> d{
      "Unknown",
      {field("reason", &InboundVerdict::Unknown::reason, Read::Defaulted, Write::SkipEmpty)},
      false,
      false,
      "struct variant InboundVerdict::Unknown"};
  return d;
}

// Position matters twice here: value.index() uses it for writing, and read_verdict_tag accepts the
// position itself as a number in the JSON. Reordering the entries, even together with the variant,
// changes what such a number means.
const std::vector<TaggedVariant<InboundVerdict>>& verdict_variants() {
  static const std::vector<TaggedVariant<InboundVerdict>> vs{
      unit<InboundVerdict, InboundVerdict::Ok>("ok"),
      with_fields<InboundVerdict, InboundVerdict::Missing, &missing_def>("missing"),
      with_fields<InboundVerdict, InboundVerdict::PathMismatch, &path_mismatch_def>("path_mismatch"),
      with_fields<InboundVerdict, InboundVerdict::Blocked, &blocked_def>("blocked"),
      with_fields<InboundVerdict, InboundVerdict::Unverified, &unverified_def>("unverified"),
      with_fields<InboundVerdict, InboundVerdict::Unknown, &unknown_def>("unknown")};
  return vs;
}

struct VerdictDefs {
  const RecordDef<InboundVerdict::Ok>& operator()(const InboundVerdict::Ok&) const { return ok_def(); }
  const RecordDef<InboundVerdict::Missing>& operator()(const InboundVerdict::Missing&) const {
    return missing_def();
  }
  const RecordDef<InboundVerdict::PathMismatch>& operator()(const InboundVerdict::PathMismatch&) const {
    return path_mismatch_def();
  }
  const RecordDef<InboundVerdict::Blocked>& operator()(const InboundVerdict::Blocked&) const {
    return blocked_def();
  }
  const RecordDef<InboundVerdict::Unverified>& operator()(const InboundVerdict::Unverified&) const {
    return unverified_def();
  }
  const RecordDef<InboundVerdict::Unknown>& operator()(const InboundVerdict::Unknown&) const {
    return unknown_def();
  }
};

// The flattened verdict's tag: a spelling, or the variant's index.
Result<std::size_t> read_verdict_tag(const Node& t) {
  const auto& vs = verdict_variants();
  // Spellings are compared exactly, so a tag in another letter case is an unknown variant, and the
  // error names the accepted ones.
  if (t.kind == Kind::String) {
    for (std::size_t i = 0; i < vs.size(); ++i)
      if (vs[i].tag == t.text) return i;
    return std::unexpected(proto::json::unknown_variant(t.end, t.text, spellings(vs)));
  }
  // With six entries, 2 selects "path_mismatch", while 6 is refused with "expected variant index 0
  // <= i < 6". The bound is what lets the caller index the table without a check of its own.
  if (t.kind == Kind::Number && t.number_kind == proto::json::NumberKind::PosInt) {
    if (t.u < vs.size()) return static_cast<std::size_t>(t.u);
    return std::unexpected(proto::json::custom(
        t.end, "invalid value: integer `" + std::to_string(t.u) +
                   "`, expected variant index 0 <= i < " + std::to_string(vs.size())));
  }
  // Reached by every value that is neither a string nor a PosInt number, including numbers of
  // another kind.
  return std::unexpected(proto::json::invalid_type(t, "variant identifier"));
}

// Only the type is named here; the Codec specializations for InboundRecord and InvalScope lead
// back to the readers below.
template <class T>
qel::Result<T, proto::json::Error> parse_whole(std::string_view text) {
  return proto::json::parse_record<T>(text);
}

}  // namespace

// Relies on the table order matching the variant. The returned view does not depend on the
// lifetime of this object, since the table is static.
std::string_view Subject::kind() const { return subject_variants()[value.index()].tag; }
std::string_view InvalScope::scope() const { return inval_variants()[value.index()].tag; }
std::string_view InboundVerdict::verdict() const { return verdict_variants()[value.index()].tag; }

Result<Subject> read_subject(const Node& n) {
  return proto::json::read_internally_tagged(n, "kind", "Subject", subject_variants());
}
ordered_json write_subject(const Subject& s) {
  return write_tagged(s, "kind", subject_variants(), SubjectDefs{});
}

Result<InvalScope> read_inval_scope(const Node& n) {
  return proto::json::read_internally_tagged(n, "scope", "InvalScope", inval_variants());
}
ordered_json write_inval_scope(const InvalScope& s) {
  return write_tagged(s, "scope", inval_variants(), InvalDefs{});
}

// Object form only: the two process fields are read as they come; every other member,
// the verdict's tag and fields included, is set aside and read once the object closed.
Result<InboundRecord> read_inbound_record(const Node& n) {
  if (n.kind != Kind::Object)
    return std::unexpected(proto::json::invalid_type(n, "struct InboundRecord"));
  if (n.too_deep) return std::unexpected(proto::json::cut(n));

  std::optional<std::uint32_t> pid;
  std::optional<std::string> path;
  std::vector<const Member*> rest;
  // Walks the members in document order, so the first fault met among the process fields or
  // cut-off values is the one reported, ahead of any missing field or verdict error.
  for (auto& m : n.members) {
    const bool is_pid = m.key == "binder_pid";
    if (is_pid || m.key == "binder_path") {
      // A repeated key is refused before its second value is looked at, so the duplicate is
      // reported even when that value is itself malformed.
      if (is_pid ? pid.has_value() : path.has_value())
        return std::unexpected(
            proto::json::duplicate_field(proto::json::key_fault_offset(n, m), m.key));
      if (proto::json::is_placeholder(*m.value)) return std::unexpected(proto::json::cut(*m.value));
      if (is_pid) {
        auto r = proto::json::Codec<std::uint32_t>::read(*m.value);
        if (!r) return std::unexpected(r.error());
        pid = *r;
      } else {
        auto r = proto::json::Codec<std::string>::read(*m.value);
        if (!r) return std::unexpected(r.error());
        path = std::move(*r);
      }
    } else {
      if (!m.value->complete) return std::unexpected(proto::json::cut(*m.value));
      // Keeps pointers into n, not copies, so n must stay unchanged until the verdict has been
      // read.
      rest.push_back(&m);
    }
  }
  // Checked only after the loop, so a fault in a member that did arrive wins over the object being
  // cut short. It must precede the missing-field checks, since an absent key means nothing in an
  // unfinished object.
  if (!n.complete) return std::unexpected(proto::json::cut(n));
  if (!pid) return std::unexpected(proto::json::detail::flagged(proto::json::missing_field(n.end, "binder_pid")));
  if (!path) return std::unexpected(proto::json::detail::flagged(proto::json::missing_field(n.end, "binder_path")));

  // Stays in scope until the function returns, so it covers the reading of the tag and the
  // variant's fields but not the two process fields read above.
  proto::json::BufferedScope buffered;
  // Verdict errors are placed at the end of the object, because these members are decoded only
  // after it has closed.
  auto at_end = [&](OffsetError e) { return std::unexpected(proto::json::at_offset(std::move(e), n.end)); };
  VariantContent content;
  content.end = n.end;
  const Member* tag = nullptr;
  std::size_t index = 0;
  // Separates the tag from the variant's fields, wherever the tag stands. For a record with
  // "fix":"f" ahead of "verdict":"missing", index becomes 1 and content holds just fix, which
  // gives Missing with fix "f". Any other unrecognized key also lands in content and is left to
  // the variant's reader.
  for (const Member* m : rest) {
    if (m->key != "verdict") {
      content.members.push_back(m);
      continue;
    }
    // The first tag has already been decoded by now, so an invalid first tag is reported rather
    // than the duplicate.
    if (tag) return at_end(proto::json::duplicate_field(n.end, "verdict"));
    tag = m;
    auto r = read_verdict_tag(*m->value);
    if (!r) return at_end(r.error());
    index = *r;
  }
  if (!tag) return at_end(proto::json::missing_field(n.end, "verdict"));
  // The tag check above must come first: index starts at 0, so without it a record lacking a
  // verdict would be read as "ok".
  auto v = verdict_variants()[index].read(content);
  if (!v) return at_end(v.error());
  return InboundRecord{*pid, std::move(*path), std::move(*v)};
}

ordered_json write_inbound_record(const InboundRecord& r) {
  ordered_json o = ordered_json::object();
  o["binder_pid"] = r.binder_pid;
  o["binder_path"] = r.binder_path;
  // The flattened verdict: its tag and fields follow the record's own.
  ordered_json v = write_tagged(r.verdict, "verdict", verdict_variants(), VerdictDefs{});
  // Assigning by key would overwrite an earlier member of the same name, so no verdict field may
  // be called binder_pid or binder_path. Insertion order is kept, which puts the process fields
  // first in the output.
  for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = it.value();
  return o;
}

qel::Result<InboundRecord, proto::json::Error> parse_inbound_record(std::string_view text) {
  return parse_whole<InboundRecord>(text);
}
std::string inbound_record_text(const InboundRecord& r) {
  return proto::store_json::to_pretty(r);
}
qel::Result<InvalScope, proto::json::Error> parse_inval_scope(std::string_view text) {
  return parse_whole<InvalScope>(text);
}
std::string inval_scope_text(const InvalScope& s) { return proto::store_json::to_compact(s); }

}  // namespace qel::store
