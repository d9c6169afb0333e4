// The mesh endpoint: binding it (sockets, address families, discovery, transport
// settings), the node's own endpoint, and the one place that asks for an outgoing
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint/peer_addr.hpp"
#include "net/quic/quic.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"

namespace qel::net::endpoint {

inline constexpr std::string_view kMeshAlpn = "qel-core/net/0";
inline constexpr std::string_view kPairAlpn = "qel-core/pair/0";
inline constexpr std::string_view kMeetAlpn = "qel-core/pair-meet/0";

// Which relay servers an endpoint uses. No relay exists for this build, so Preset (the
// layer's default set) and Custom both mean none, as Disabled does; the choice is kept
// so that the setting reads back as it was given.
enum class RelayChoice : std::uint8_t { Preset = 0, Custom = 1, Disabled = 2 };

// How the sockets are bound.
struct BindMode {
  enum class Kind : std::uint8_t { Auto = 0, Loopback = 1, Port = 2 };
  Kind kind = Kind::Auto;
  std::uint16_t port = 0;  // for Port

  static BindMode automatic() { return {}; }
  static BindMode loopback() { return {Kind::Loopback, 0}; }
  static BindMode fixed_port(std::uint16_t p) { return {Kind::Port, p}; }
};

// The family gate's verdict.
enum class BindFamily : std::uint8_t { Both = 0, V4Only = 1, V6Only = 2 };

// The transport settings every endpoint gets: the layer's defaults but for these two.
struct TransportConfig {
  std::chrono::seconds keep_alive = quic::kKeepAlive;
  std::chrono::seconds max_idle_timeout = quic::kIdleTimeout;
};
std::shared_ptr<const TransportConfig> transport_config();
// The text of the failure that converting 60 s to an idle timeout cannot have.
inline constexpr std::string_view kIdleTimeoutValid = "60s is a valid QUIC idle timeout";

// An environment switch: false when unset, not valid UTF-8, or (trimmed, any ASCII
// case) "", "0", "no" or "false"; true for anything else.
bool env_flag(const char* name);

// The first row that applies: both disabled fails; one disabled gives the other; then
// by reachability; neither reachable binds both.
qel::Result<BindFamily, std::string> choose_family(bool v4_reachable, bool v6_reachable, bool v4_disabled,
                                                   bool v6_disabled);

// True when a TCP connection to the address ("1.2.3.4:443" or "[::1]:443") is made
// within the time-out; false otherwise, an unparsable text included.
bool probe_reachable(std::string_view addr, int timeout_ms = 1500);

// Whether the routing table has a route for the family towards the internet. A UDP
// socket's connect() picks the route and sends nothing, so no packet leaves.
bool family_routable(bool v6);

// The gate of BindMode::Auto: the switches, then (unless relays are disabled) the
// reachability of each family as `reachable` tells it.
qel::Result<BindFamily, std::string> family_gate(RelayChoice relay, const std::function<bool(bool v6)>& reachable);

// The NET_FAMILY_GATE line a verdict writes, if any.
std::optional<std::string> family_gate_line(BindFamily f);

// The socket addresses a mode binds; Auto runs the gate (and writes its line).
qel::Result<std::vector<std::string>, EndpointError> bind_addrs_for(RelayChoice relay, BindMode mode);

// Binds an endpoint that accepts exactly `alpns` under `node_key`.
qel::Result<quic::Endpoint, EndpointError> bind_endpoint(RelayChoice relay, std::vector<std::string> alpns,
                                                        const proto::identity::KeyPair& node_key, BindMode mode,
                                                        bool no_local_discovery);

// The relay choice of daemon.json's `relay` setting: "disabled" turns relays off.
RelayChoice relay_choice_from_setting(const std::optional<std::string>& relay);

// The node's endpoint: "qel-core/net/0" then "qel-core/pair/0", the key from
// identity/node.key (minted on first use), the family gate, discovery on.
qel::Result<quic::Endpoint, EndpointError> bind_node_endpoint(RelayChoice relay);

}  // namespace qel::net::endpoint

namespace qel::net {

// The one place that asks the layer for an outgoing connection: to the peer's id, at
// its addresses (or wherever the layer finds it), offering exactly `alpn`. A failure
// carries the layer's text.
qel::Result<quic::Connection, endpoint::EndpointError> connect_peer(quic::Endpoint& ep, const endpoint::PeerAddr& peer,
                                                                    std::string_view alpn, quic::Deadline deadline);

}  // namespace qel::net
