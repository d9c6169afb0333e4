/*
 * Maps the access and grant records to and from JSON and looks up a surface's mode in a posture.
 * Each record has one json_def table that serves both reading and writing, and the nested records
 * are reached through the tables of the types that hold them. The parse and text functions at the
 * end are the whole-document entry points over the two root records. Defaults are mostly left out
 * when writing, so a file tends to hold only what was set.
 */
#include "store/access/access_records.hpp"

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "store/trust/trust_unions_codec.hpp"
#include "store/util/store_file.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

namespace {

// Folds A-Z only, whatever the locale; bytes outside ASCII must match exactly.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

// With keys "MSG" and "Msg", asking for "Msg" finds its own entry, while "msg" matches neither
// exactly and takes the mode of "MSG", which comes first in byte order. The scan is linear and
// runs only after the exact lookup fails.
std::optional<Mode> Modes::mode_for(std::string_view surface) const {
  if (auto it = per_surface.find(std::string(surface)); it != per_surface.end()) return it->second;
  for (auto& [key, mode] : per_surface)
    if (ascii_equal_folded(key, surface)) return mode;
  return std::nullopt;
}

std::string AccessStoreError::text() const {
  return "access store unreadable at " + path + ": " + cause;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The other json_def methods work the same way.
const RecordDef<Modes>& Modes::json_def() {
  static const RecordDef<Modes> d{
      "Modes",
      {field("all", &Modes::all, Read::OptionalDefaultNone, Write::SkipNone),
       field("per_surface", &Modes::per_surface, Read::Defaulted, Write::SkipEmpty)}};
  return d;
}

// A manual rule for any origin on every surface leaves out three of the five keys, and reading
// fills the same three defaults back in. Changing a default in the struct therefore changes what
// existing files mean.
const RecordDef<AccessRule>& AccessRule::json_def() {
  static const RecordDef<AccessRule> d{
      "AccessRule",
      {field("subject", &AccessRule::subject),
       field("surfaces", &AccessRule::surfaces, Read::Defaulted, Write::SkipEmpty),
       field("origin", &AccessRule::origin, Read::Defaulted, Write::SkipDefault),
       field("provenance", &AccessRule::provenance, Read::Defaulted, Write::SkipDefault),
       field("decision", &AccessRule::decision)}};
  return d;
}

const RecordDef<EndpointAcl>& EndpointAcl::json_def() {
  static const RecordDef<EndpointAcl> d{
      "EndpointAcl",
      {field("endpoint", &EndpointAcl::endpoint),
       field("rules", &EndpointAcl::rules, Read::Defaulted, Write::SkipEmpty),
       field("modes", &EndpointAcl::modes, Read::Defaulted, Write::SkipDefault)}};
  return d;
}

const RecordDef<NodeAcl>& NodeAcl::json_def() {
  static const RecordDef<NodeAcl> d{
      "NodeAcl",
      {field("rules", &NodeAcl::rules, Read::Defaulted, Write::SkipEmpty),
       field("modes", &NodeAcl::modes, Read::Defaulted, Write::SkipDefault)}};
  return d;
}

const RecordDef<CapturedSubnetModes>& CapturedSubnetModes::json_def() {
  static const RecordDef<CapturedSubnetModes> d{
      "CapturedSubnetModes",
      {field("subnet", &CapturedSubnetModes::subnet),
       field("modes", &CapturedSubnetModes::modes, Read::Defaulted, Write::SkipDefault)}};
  return d;
}

// The node list is written even when empty, because an empty list still says something here: the
// endpoint is closed to every node.
const RecordDef<AccessEntry>& AccessEntry::json_def() {
  static const RecordDef<AccessEntry> d{
      "AccessEntry",
      {field("endpoint", &AccessEntry::endpoint),
       field("nodes", &AccessEntry::nodes, Read::Defaulted, Write::Always)}};
  return d;
}

const RecordDef<AccessStore>& AccessStore::json_def() {
  static const RecordDef<AccessStore> d = [] {
    // The writer is replaced on a local copy before the field moves into the record, hence the
    // lambda. Reading is untouched: a file that says 1 loads as 1 and is written as 2.
    auto version = field("version", &AccessStore::version, Read::Defaulted, Write::Always);
    // The current format is 2 whatever the file said; loading folds older content.
    version.write_fn = [](const proto::json::FieldBase&, const void*) {
      return proto::json::ordered_json(2);
    };
    // `husk` has no field here, so it never reaches the file and parsing never sets it.
    return RecordDef<AccessStore>{
        "AccessStore",
        {std::move(version),
         field("endpoints", &AccessStore::endpoints, Read::Defaulted, Write::SkipEmpty),
         field("node", &AccessStore::node, Read::Defaulted, Write::SkipDefault),
         field("captured_subnets", &AccessStore::captured_subnets, Read::Defaulted,
               Write::SkipEmpty),
         field("entries", &AccessStore::entries, Read::Defaulted, Write::SkipEmpty),
         field("endpoints_can_grant_nodes", &AccessStore::endpoints_can_grant_nodes,
               Read::OptionalDefaultNone, Write::SkipNone)}};
  }();
  return d;
}

// A missing qualifier stays distinct from an empty one, since absence marks the node-wide row.
const RecordDef<GrantRow>& GrantRow::json_def() {
  static const RecordDef<GrantRow> d{
      "GrantRow",
      {field("capability", &GrantRow::capability), field("agent", &GrantRow::agent),
       field("node", &GrantRow::node),
       field("qualifier", &GrantRow::qualifier, Read::OptionalDefaultNone, Write::SkipNone)}};
  return d;
}

const RecordDef<GrantStore>& GrantStore::json_def() {
  static const RecordDef<GrantStore> d{
      "GrantStore", {field("rows", &GrantStore::rows, Read::Defaulted, Write::Always)}};
  return d;
}

qel::Result<AccessStore, proto::json::Error> parse_access_store(std::string_view text) {
  return read_store_record<AccessStore>(text);
}
// The text of a husk looks like that of an ordinary empty store, so a caller must test `husk`
// before saving, or the unreadable file's rules would be replaced by nothing.
std::string access_store_text(const AccessStore& s) { return proto::store_json::to_pretty(s); }
qel::Result<GrantStore, proto::json::Error> parse_grant_store(std::string_view text) {
  return read_store_record<GrantStore>(text);
}
std::string grant_store_text(const GrantStore& s) { return proto::store_json::to_pretty(s); }

}  // namespace qel::store
