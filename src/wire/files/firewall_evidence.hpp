// The evidence that the LAN bootstrap's inbound firewall rule pair is in place: one
// compact JSON object that the host's firewall query prints. These readers take the
// object apart; judging it is the daemon's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire::firewall_evidence {

// One rule of the active policy store that carries one of the two reserved names.
struct Rule {
  std::string name;
  std::string program;  // empty unless the application filter holds exactly one
  std::vector<std::string> ports;
  std::string profile;
  std::vector<std::string> remotes;
  bool hygiene = false;
  std::vector<std::uint16_t> enforcement;  // raw status codes, in order
  std::string source_type;                 // key "sourceType"
  static const proto::json::RecordDef<Rule>& json_def();
  // The field a key names, exactly and case-sensitively; none for any other key.
  static std::optional<std::size_t> match_key(std::string_view key);
  static qel::Result<Rule, proto::json::Error> read(std::string_view text);
  bool operator==(const Rule&) const = default;
};

// One IPv4 address of the host, read in the same query as the rules.
struct Address {
  std::string address;
  std::uint8_t prefix_length = 0;  // key "prefixLength"
  std::string address_state;       // key "addressState"
  static const proto::json::RecordDef<Address>& json_def();
  static qel::Result<Address, proto::json::Error> read(std::string_view text);
  bool operator==(const Address&) const = default;
};

struct Snapshot {
  std::vector<Rule> active;
  std::vector<Address> addresses;
  static const proto::json::RecordDef<Snapshot>& json_def();
  // The whole text is one snapshot; only white space may follow it.
  static qel::Result<Snapshot, proto::json::Error> read(std::string_view text);
  bool operator==(const Snapshot&) const = default;
};

enum class Record : std::uint8_t { Snapshot, Rule, Address };
// "struct Snapshot", "struct Rule", "struct Address".
std::string_view expecting_text(Record r);

// The query's standard output as the daemon gets it: leading byte-order marks and
// surrounding white space are dropped before the snapshot is read. A failure reads
// "Cannot decode NetSecurity bootstrap rule evidence: {reader error}".
qel::Result<Snapshot, std::string> decode_query_output(std::string_view output);

std::string write_snapshot(const Snapshot& s);

}  // namespace qel::wire::firewall_evidence
