/*
 * Turns the JSON text of the firewall query into a Snapshot of rules and addresses, and writes a
 * Snapshot back as compact JSON. Each record names its keys in one json_def table, and Rule's key
 * lookup works from the same table. Query output enters through decode_query_output, which strips
 * what surrounds the JSON, passes the rest to Snapshot::read and turns a reader error into plain
 * text.
 */
#include "wire/files/firewall_evidence.hpp"

#include "proto/json_codec.hpp"
#include "wire/codec/codec_util_impl.hpp"
#include "proto/text.hpp"

namespace qel::wire::firewall_evidence {

using proto::json::field;
using proto::json::RecordDef;

// The order of the entries matters, because match_key answers with a position in this table:
// moving an entry changes the index its callers get. The static is built on the first call and the
// same object is returned from then on.
const RecordDef<Rule>& Rule::json_def() {
  static const RecordDef<Rule> d{"Rule",
                                 {
                                     field("name", &Rule::name),
                                     field("program", &Rule::program),
                                     field("ports", &Rule::ports),
                                     field("profile", &Rule::profile),
                                     field("remotes", &Rule::remotes),
                                     field("hygiene", &Rule::hygiene),
                                     field("enforcement", &Rule::enforcement),
                                     field("sourceType", &Rule::source_type),
                                 }};
  return d;
}

std::optional<std::size_t> Rule::match_key(std::string_view key) {
  return codec::field_position(json_def(), key);
}

qel::Result<Rule, proto::json::Error> Rule::read(std::string_view text) {
  return proto::json::parse_record<Rule>(text);
}

const RecordDef<Address>& Address::json_def() {
  static const RecordDef<Address> d{"Address",
                                    {
                                        field("address", &Address::address),
                                        field("prefixLength", &Address::prefix_length),
                                        field("addressState", &Address::address_state),
                                    }};
  return d;
}

qel::Result<Address, proto::json::Error> Address::read(std::string_view text) {
  return proto::json::parse_record<Address>(text);
}

const RecordDef<Snapshot>& Snapshot::json_def() {
  static const RecordDef<Snapshot> d{"Snapshot",
                                     {
                                         field("active", &Snapshot::active),
                                         field("addresses", &Snapshot::addresses),
                                     }};
  return d;
}

qel::Result<Snapshot, proto::json::Error> Snapshot::read(std::string_view text) {
  return proto::json::parse_record<Snapshot>(text);
}

std::string_view expecting_text(Record r) {
  switch (r) {
    case Record::Snapshot: return "struct Snapshot";
    case Record::Rule: return "struct Rule";
    case Record::Address: return "struct Address";
  }
  // Reached only by a value outside the three enumerators, which gives an empty view. Without a
  // default case, a compiler can warn when a new enumerator is left out of the switch.
  return {};
}

qel::Result<Snapshot, std::string> decode_query_output(std::string_view output) {
  // The loop drops repeated marks too: two of them cost six bytes. Only the local view moves, so
  // the caller's text stays as it was.
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (output.starts_with(bom)) output.remove_prefix(bom.size());
  auto s = Snapshot::read(proto::text::trim(output));
  if (!s) return std::unexpected("Cannot decode NetSecurity bootstrap rule evidence: " + s.error().text());
  // The error type changes from the reader's Error to a string, so the snapshot is moved into a
  // new result.
  return std::move(*s);
}

std::string write_snapshot(const Snapshot& s) { return proto::json::to_compact_record(s); }

}  // namespace qel::wire::firewall_evidence
