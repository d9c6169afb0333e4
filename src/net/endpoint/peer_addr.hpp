// Endpoint ids, peer addresses and the endpoint's errors.
//
// An endpoint's id is the public key of its secret: for the daemon's endpoint, the
// node id. A peer address is that id and the transport addresses known for it, kept as
// a set in one fixed order (relays by URL, then IPv4 before IPv6, each by address and
// port, then custom entries).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/quic/quic.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "wire/local/node_address.hpp"

namespace qel::net::endpoint {

// {"id": hex, "addrs": [{"Relay": url} | {"Ip": "a:p"} | {"Custom": {...}}]}
using PeerAddr = wire::msg::NodeAddress;
using PeerAddrEntry = wire::msg::NodeAddress::Transport;

// Puts the entries in the set's order and drops repeats.
void normalise(PeerAddr& a);

// The JSON form, entries in the set's order.
proto::json::JsonValue peer_addr_to_json(PeerAddr a);
qel::Result<PeerAddr, wire::msg::NodeAddressError> peer_addr_from_json(const proto::json::JsonValue& v);

// The failure of the endpoint operations.
struct EndpointError {
  enum class Kind : std::uint8_t { Bind, Connect };
  Kind kind = Kind::Bind;
  std::string text;
  // Connect: how the peer closed the connection, when that is why it failed.
  std::optional<quic::CloseInfo> peer_close{};

  static EndpointError bind(std::string t) { return {Kind::Bind, std::move(t)}; }
  static EndpointError connect(std::string t) { return {Kind::Connect, std::move(t)}; }
  static EndpointError connect(const quic::Error& e) { return {Kind::Connect, e.text, e.peer_close}; }
  // "endpoint bind failed: {text}" or "connect failed: {text}".
  std::string display() const;
  bool operator==(const EndpointError&) const = default;
};

// The failure of the rendezvous meet.
struct MeetError {
  std::variant<EndpointError, std::string> v;  // the endpoint's failure, or a protocol text

  static MeetError endpoint(EndpointError e) { return {std::move(e)}; }
  static MeetError protocol(std::string t) { return {std::move(t)}; }
  // "rendezvous meet: {endpoint error}" or "rendezvous meet protocol error: {text}".
  std::string display() const;
};

// Each meet probe runs under this limit; past it the probe ends with the text below.
inline constexpr std::chrono::seconds kMeetProbeLimit{7};
inline constexpr std::string_view kMeetProbeTimedOut = "meet probe timed out";

// Two lower-case hexadecimal digits per byte, no separator.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// "endpoint id '{id}' already exists in this subnet on node(s): {a}, {b}".
std::string fmt_id_collision(std::string_view id, const std::vector<std::string>& nodes);

// The endpoint's id as 64 lower-case hexadecimal characters, and as a public key.
std::string node_id_hex(const quic::Endpoint& ep);
proto::identity::PublicKey node_public_key(const quic::Endpoint& ep);

// The endpoint's own address: its id and its direct socket addresses (loopback, and the
// interface addresses when bound to an unspecified address). No relay entries: no relay
// is used.
PeerAddr own_addr(const quic::Endpoint& ep);

// A peer address with no transports from a node id text (64 hexadecimal characters,
// either case, a valid key); none when the text is not one.
std::optional<PeerAddr> endpoint_id_from_hex(std::string_view text);

// The remote node id and the socket address of the connection's path.
PeerAddr connection_remote_addr(const quic::Connection& conn);

// "IPv4+IPv6", "IPv4-only", "IPv6-only" or "none", from the IP entries of own_addr.
std::string bound_families(const quic::Endpoint& ep);
std::string bound_families(const PeerAddr& own);

// The port of the first bound socket.
std::optional<std::uint16_t> local_port(const quic::Endpoint& ep);

// The IP entries of an address, in its order.
std::vector<std::string> ip_addrs(const PeerAddr& a);

}  // namespace qel::net::endpoint
