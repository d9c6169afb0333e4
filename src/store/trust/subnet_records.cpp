/*
 * Maps the store's records to and from JSON by tables that tie each key to a struct member and say
 * how it is read and written. Each json_def builds its table on the first call, as a
 * function-local static that C++ initialises once even under threads, and returns that same table
 * afterwards. The parse functions give the text to a shared reader with the whole-document type,
 * and the text functions go the other way. A write policy that can leave a key out is paired with
 * a read policy that accepts its absence; a new field needs the same.
 */
#include "store/trust/subnet_records.hpp"

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "store/util/store_file.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

// A seen_ms of 0 is still written, while a declaration that lacks the key reads as 0.
const RecordDef<DeclaredSeen>& DeclaredSeen::json_def() {
  static const RecordDef<DeclaredSeen> d{
      "DeclaredSeen",
      {field("mode", &DeclaredSeen::mode),
       field("seen_ms", &DeclaredSeen::seen_ms, Read::Defaulted, Write::Always)}};
  return d;
}

// Unset optional fields are left out and read back as unset, so both states survive a save. The
// array form knows a field by its place, so reordering the fields here would change what such a
// record means.
const RecordDef<SubnetRecord>& SubnetRecord::json_def() {
  static const RecordDef<SubnetRecord> d{
      "SubnetRecord",
      {field("name", &SubnetRecord::name), field("seed_hex", &SubnetRecord::seed_hex),
       field("epoch", &SubnetRecord::epoch),
       field("prev_seed_hex", &SubnetRecord::prev_seed_hex, Read::OptionalDefaultNone,
             Write::SkipNone),
       field("admin_seed_hex", &SubnetRecord::admin_seed_hex, Read::OptionalDefaultNone,
             Write::SkipNone),
       field("mode", &SubnetRecord::mode, Read::OptionalDefaultNone, Write::SkipNone),
       field("declared_seen", &SubnetRecord::declared_seen, Read::OptionalDefaultNone,
             Write::SkipNone),
       // Optional without a default: the array form must still hold it.
       field("user", &SubnetRecord::user, Read::Optional, Write::SkipNone),
       field("created", &SubnetRecord::created),
       field("hide_new_endpoints", &SubnetRecord::hide_new_endpoints, Read::Defaulted,
             Write::Always)}};
  return d;
}

// An object without "subnets" reads as an empty store and not as a parse error, so damage_at does
// not report it.
const RecordDef<SubnetStore>& SubnetStore::json_def() {
  static const RecordDef<SubnetStore> d{
      "SubnetStore", {field("subnets", &SubnetStore::subnets, Read::Defaulted, Write::Always)}};
  return d;
}

// The address is a raw JSON value, so its inner shape is not checked here and an unfamiliar one
// does not make the roster unreadable.
const RecordDef<RosterEntry>& RosterEntry::json_def() {
  static const RecordDef<RosterEntry> d{
      "RosterEntry",
      {field("pubkey_hex", &RosterEntry::pubkey_hex), field("subnet", &RosterEntry::subnet),
       field("label", &RosterEntry::label), field("machine_id", &RosterEntry::machine_id),
       field("address", &RosterEntry::address, Read::OptionalDefaultNone, Write::SkipNone),
       field("last_seen", &RosterEntry::last_seen),
       field("lease_epoch", &RosterEntry::lease_epoch)}};
  return d;
}

// The last three fields are left out at their defaults. A removal whose epoch is not known is
// written without the key and reads back as 0, and a tombstone without "local" counts as a
// removal, not a prune.
const RecordDef<Tombstone>& Tombstone::json_def() {
  static const RecordDef<Tombstone> d{
      "Tombstone",
      {field("pubkey_hex", &Tombstone::pubkey_hex), field("subnet", &Tombstone::subnet),
       field("stamp", &Tombstone::stamp),
       field("epoch", &Tombstone::epoch, Read::Defaulted, Write::SkipDefault),
       field("arrival_epoch", &Tombstone::arrival_epoch, Read::Defaulted, Write::SkipDefault),
       field("local", &Tombstone::local, Read::Defaulted, Write::SkipDefault)}};
  return d;
}

// A missing "by" or "sig" reads as empty and does not fail the whole roster; judging the signature
// is left to readmission::refusal.
const RecordDef<Readmission>& Readmission::json_def() {
  static const RecordDef<Readmission> d{
      "Readmission",
      {field("pubkey_hex", &Readmission::pubkey_hex), field("subnet", &Readmission::subnet),
       field("stamp", &Readmission::stamp),
       field("by", &Readmission::by, Read::Defaulted, Write::SkipEmpty),
       field("epoch", &Readmission::epoch, Read::Defaulted, Write::SkipDefault),
       field("sig", &Readmission::sig, Read::Defaulted, Write::SkipEmpty),
       field("lifted_stamp", &Readmission::lifted_stamp, Read::Defaulted, Write::SkipEmpty),
       field("lifted_epoch", &Readmission::lifted_epoch, Read::Defaulted, Write::SkipDefault)}};
  return d;
}

// The first two lists are written even when empty. The third appears once it holds something, and
// its absence reads as no readmissions.
const RecordDef<RosterStore>& RosterStore::json_def() {
  static const RecordDef<RosterStore> d{
      "RosterStore",
      {field("members", &RosterStore::members, Read::Defaulted, Write::Always),
       field("tombstones", &RosterStore::tombstones, Read::Defaulted, Write::Always),
       field("readmissions", &RosterStore::readmissions, Read::Defaulted, Write::SkipEmpty)}};
  return d;
}

const RecordDef<ContactRow>& ContactRow::json_def() {
  static const RecordDef<ContactRow> d{
      "ContactRow",
      {field("direction", &ContactRow::direction), field("endpoint", &ContactRow::endpoint),
       field("node", &ContactRow::node), field("last_seen_ms", &ContactRow::last_seen_ms)}};
  return d;
}

const RecordDef<ContactLedger>& ContactLedger::json_def() {
  static const RecordDef<ContactLedger> d{
      "ContactLedger", {field("rows", &ContactLedger::rows, Read::Defaulted, Write::Always)}};
  return d;
}

// The error is handed up, not turned into an empty store: damage_at shows its text, while
// read_store_at drops it.
qel::Result<SubnetStore, proto::json::Error> parse_subnet_store(std::string_view text) {
  return read_store_record<SubnetStore>(text);
}
std::string subnet_store_text(const SubnetStore& s) { return proto::store_json::to_pretty(s); }
qel::Result<RosterStore, proto::json::Error> parse_roster_store(std::string_view text) {
  return read_store_record<RosterStore>(text);
}
std::string roster_store_text(const RosterStore& s) { return proto::store_json::to_pretty(s); }
qel::Result<ContactLedger, proto::json::Error> parse_contact_ledger(std::string_view text) {
  return read_store_record<ContactLedger>(text);
}
// The layout does not matter to parse_contact_ledger, since white space between JSON tokens
// carries no meaning.
std::string contact_ledger_text(const ContactLedger& s) {
  return proto::store_json::to_compact(s);
}

}  // namespace qel::store
