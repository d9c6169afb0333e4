// How a node shows itself on the local network: under the service "_qel._udp.local"
// each bound endpoint is an instance named by its id in lower-case base32 (52
// characters, within a label's 63), found by a PTR from the service name and carrying
// a TXT record: "v=1", then one "addr=" and a socket address per address it is
// reached at, the QUIC port in each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/mdns/dns_message.hpp"

namespace qel::wire::mdns {

using NodeId = std::array<std::uint8_t, 32>;

// How long others may keep what a node announces; a node announces again well before.
inline constexpr std::uint32_t kRecordTtl = 120;
// Addresses read for one node; the rest of a longer list is ignored.
inline constexpr std::size_t kMaxAddrsPerNode = 16;

Name service_name();
Name instance_name(const NodeId& id);
// The id an instance name of the service carries; none for any other name.
std::optional<NodeId> instance_id(const Name& name);

// A query for one node's record.
Message query_for(const NodeId& id);
// An answer naming `addrs` for `id`; a ttl of 0 says the node is gone.
Message advert(const NodeId& id, const std::vector<std::string>& addrs, std::uint32_t ttl);

// What a response says of a node: its addresses (valid socket addresses only, at most
// kMaxAddrsPerNode) and for how long they hold.
struct Sighting {
  NodeId id{};
  std::vector<std::string> addrs;
  std::uint32_t ttl = 0;
};
// The TXT records of the service's instances among a response's answers and
// additional records; nothing from a query, nor from a message whose OPCODE or RCODE
// is not zero (ignored whole).
std::vector<Sighting> sightings(const Message& m);

// What a query asks of this service: the nodes it names, and whether it asks for
// every instance (a PTR question on the service name). A message whose OPCODE or
// RCODE is not zero asks nothing.
struct Asked {
  std::vector<NodeId> ids;
  bool browse = false;
};
Asked asked(const Message& m);

// Whether `query` already holds `record` among its known answers (its Answer
// section): the same name, type, class and data, with at least half its TTL.
bool known(const Message& query, const Record& record);

// What `query` is owed for the node `id` reached at `addrs`: its advert (PTR and TXT,
// TTL kRecordTtl), or none when the query does not ask for it, `addrs` is empty, or
// the query's known answers already hold every record it asks for (the PTR for a
// browse, the TXT for a question naming the node).
std::optional<Message> answer(const Message& query, const NodeId& id, const std::vector<std::string>& addrs);

}  // namespace qel::wire::mdns
