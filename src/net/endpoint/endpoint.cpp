/*
 * Chooses the local addresses of a QUIC endpoint, binds it and connects it to peers. In automatic
 * mode the address families come from environment switches first and a route check second;
 * loopback and fixed-port modes skip both. After binding, the endpoint may be announced on the
 * local network, and the announcement lives as long as the lookup function handed to the endpoint.
 * Successful connections are reported back to the local discovery layer. Failures of binding and
 * connecting reach the caller as EndpointError values.
 */
#include "net/endpoint/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/mdns/lan.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/identity/node_key.hpp"

namespace qel::net::endpoint {
namespace {

// Where "the internet" is for the route check: a public resolver's addresses. Nothing
// is ever sent to them.
constexpr const char* kRouteProbeV4 = "1.1.1.1";
constexpr const char* kRouteProbeV6 = "2606:4700:4700::1111";

// Checks strictly: stray continuation bytes, cut sequences, overlong forms, surrogates and values
// above U+10FFFF all fail. Empty text passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length, and 0 marks a byte that cannot start
    // one. 0xE2 shifted right by 4 is 14, so three bytes are expected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Indexed by length, this is the smallest code point that needs that many bytes. The pair C0
    // 80 decodes to 0, below 0x80, and is refused as overlong.
    static constexpr std::uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// The storage is large enough for either address family, and len holds the size of the one
// actually filled in, as connect expects.
struct Target {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

std::optional<Target> parse_target(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 address contains colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host(text.substr(0, colon));
  unsigned long port = 0;
  for (char ch : text.substr(colon + 1)) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(ch - '0');
    // Checked after each digit, so a long run of digits is refused before the number can overflow.
    // For 65536 the last digit takes 6553 to 65536 and parsing stops.
    if (port > 65535) return std::nullopt;
  }
  Target t;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&t.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) != 1) return std::nullopt;
    t.len = sizeof *a;
    return t;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&t.ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  t.len = sizeof *a;
  return t;
}

}  // namespace

std::shared_ptr<const TransportConfig> transport_config() {
  // Built on first use and shared by all callers; initialization of a function-local static is
  // thread-safe.
  static const auto config = std::make_shared<const TransportConfig>();
  return config;
}

// A variable counts as set unless it is blank, invalid UTF-8, or one of three negative words in
// any letter case. " No " is false, while "off" and "2" are true.
bool env_flag(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  std::string_view v(raw);
  if (!valid_utf8(v)) return false;
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return false;
  v = v.substr(b, v.find_last_not_of(ws) - b + 1);
  const std::string lower = proto::text::ascii_lower(v);
  return !(lower == "0" || lower == "no" || lower == "false");
}

// Disabling wins over reachability: with IPv4 disabled the result is V6Only even if IPv6 is
// unreachable.
qel::Result<BindFamily, std::string> choose_family(bool v4_reachable, bool v6_reachable, bool v4_disabled,
                                                   bool v6_disabled) {
  if (v4_disabled && v6_disabled) {
    return std::unexpected(std::string(
        "both IPv4 and IPv6 force-disabled (QEL_DISABLE_IPV4 + QEL_DISABLE_IPV6) \u2014 no family left to bind"));
  }
  if (v4_disabled) return BindFamily::V6Only;
  if (v6_disabled) return BindFamily::V4Only;
  if (v4_reachable && v6_reachable) return BindFamily::Both;
  if (v4_reachable) return BindFamily::V4Only;
  if (v6_reachable) return BindFamily::V6Only;
  // With neither family reachable both are still bound, so a node that starts without a network
  // gets an endpoint.
  return BindFamily::Both;
}

// Tests whether a TCP connection can be made within the timeout, then closes it. An address that
// does not parse gives false, the same as an unreachable one.
bool probe_reachable(std::string_view addr, int timeout_ms) {
  auto t = parse_target(addr);
  if (!t) return false;
  int fd = ::socket(t->ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rv = ::connect(fd, reinterpret_cast<const sockaddr*>(&t->ss), t->len);
  if (rv == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      // A failed connection also wakes the poll, so being ready is not enough. SO_ERROR tells
      // whether the attempt succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool family_routable(bool v6) {
  Target t;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&t.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(443);
    inet_pton(AF_INET6, kRouteProbeV6, &a->sin6_addr);
    t.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&t.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(443);
    inet_pton(AF_INET, kRouteProbeV4, &a->sin_addr);
    t.len = sizeof *a;
  }
  int fd = ::socket(t.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket only makes the kernel pick a route and a source address. It fails
  // at once when there is no route, so no timeout is needed.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&t.ss), t.len) == 0;
  ::close(fd);
  return ok;
}

// The callback is asked only when no switch is set and the relay is enabled. With a switch set,
// both families are passed as reachable so that the switches alone decide.
qel::Result<BindFamily, std::string> family_gate(RelayChoice relay, const std::function<bool(bool v6)>& reachable) {
  bool v4_off = env_flag("QEL_DISABLE_IPV4");
  bool v6_off = env_flag("QEL_DISABLE_IPV6");
  if (v4_off || v6_off) return choose_family(true, true, v4_off, v6_off);
  if (relay == RelayChoice::Disabled) return BindFamily::Both;
  return choose_family(reachable(false), reachable(true), false, false);
}

// Only a narrowed choice produces a line; binding both families is the normal case and stays
// silent.
std::optional<std::string> family_gate_line(BindFamily f) {
  switch (f) {
    case BindFamily::V4Only: return "NET_FAMILY_GATE: binding IPv4-only (IPv6 unreachable or disabled)";
    case BindFamily::V6Only: return "NET_FAMILY_GATE: binding IPv6-only (IPv4 unreachable or disabled)";
    case BindFamily::Both: break;
  }
  return std::nullopt;
}

qel::Result<std::vector<std::string>, EndpointError> bind_addrs_for(RelayChoice relay, BindMode mode) {
  switch (mode.kind) {
    // Port 0 lets the system choose a free port for each address.
    case BindMode::Kind::Loopback: return std::vector<std::string>{"127.0.0.1:0", "[::1]:0"};
    case BindMode::Kind::Port: {
      auto p = std::to_string(mode.port);
      return std::vector<std::string>{"0.0.0.0:" + p, "[::]:" + p};
    }
    case BindMode::Kind::Auto: break;
  }
  // Reached only in automatic mode. The single error here is both families being disabled.
  auto family = family_gate(relay, family_routable);
  if (!family) return std::unexpected(EndpointError::bind(family.error()));
  if (auto line = family_gate_line(*family)) proto::oneline::emit(*line);
  switch (*family) {
    case BindFamily::V4Only: return std::vector<std::string>{"0.0.0.0:0"};
    case BindFamily::V6Only: return std::vector<std::string>{"[::]:0"};
    case BindFamily::Both: break;
  }
  return std::vector<std::string>{"0.0.0.0:0", "[::]:0"};
}

qel::Result<quic::Endpoint, EndpointError> bind_endpoint(RelayChoice relay, std::vector<std::string> alpns,
                                                        const proto::identity::KeyPair& node_key, BindMode mode,
                                                        bool no_local_discovery) {
  // Runs before the key and protocol names are put into the configuration, so a refused family
  // choice ends the call with no socket opened.
  auto addrs = bind_addrs_for(relay, mode);
  if (!addrs) return std::unexpected(addrs.error());
  // The keep-alive and idle timeout of transport_config() are the layer's own settings.
  quic::BindConfig config{node_key, std::move(alpns), std::move(*addrs)};
  config.discovery = !no_local_discovery;
  // The local network's lookup holds the endpoint's announcement: both go with it.
  struct LanSlot {
    std::unique_ptr<mdns::Advert> advert;
  };
  std::shared_ptr<LanSlot> slot;
  // Tests on one machine keep multicast off the machine's networks; the machine-local
  // directory stays.
  if (config.discovery && !env_flag("QEL_TEST_NO_LAN_DISCOVERY")) {
    slot = std::make_shared<LanSlot>();
    // The closure holds a reference to the slot although it never reads it. That keeps the
    // announcement alive after this function returns, until the last copy of the closure is gone.
    config.lan_lookup = [slot](const quic::NodeId& id) { return mdns::lookup(id); };
  }
  auto ep = quic::Endpoint::bind(std::move(config));
  if (!ep) return std::unexpected(EndpointError::bind(ep.error().text));
  // The announcement needs the endpoint's identity and its real ports, which exist only after
  // binding. The slot was shared with the closure while still empty and is filled in now.
  if (slot) slot->advert = mdns::advertise(ep->id(), ep->local_addrs());
  return std::move(*ep);
}

RelayChoice relay_choice_from_setting(const std::optional<std::string>& relay) {
  // Only the exact text "disabled" turns the relay off. An absent setting, "Disabled" or any other
  // value gives Preset.
  return relay && *relay == "disabled" ? RelayChoice::Disabled : RelayChoice::Preset;
}

// The node's standard endpoint: stored identity key, both the mesh and pairing protocols,
// automatic addresses and local discovery left on. Without a key nothing is bound.
qel::Result<quic::Endpoint, EndpointError> bind_node_endpoint(RelayChoice relay) {
  auto key = store::identity::load_or_mint_node_key();
  if (!key) return std::unexpected(EndpointError::bind(store::identity::fmt_node_key_error(key.error())));
  return bind_endpoint(relay, {std::string(kMeshAlpn), std::string(kPairAlpn)}, *key, BindMode::automatic(), false);
}

}  // namespace qel::net::endpoint

namespace qel::net {

qel::Result<quic::Connection, endpoint::EndpointError> connect_peer(quic::Endpoint& ep, const endpoint::PeerAddr& peer,
                                                                    std::string_view alpn, quic::Deadline deadline) {
  auto conn = ep.connect(peer.id, endpoint::ip_addrs(peer), alpn, deadline);
  if (!conn) return std::unexpected(endpoint::EndpointError::connect(conn.error()));
  // Noted only after the connection succeeded, and with the identity and address the connection
  // itself reports, not those the caller supplied.
  mdns::note_proven(conn->remote_id(), conn->remote_addr());
  return std::move(*conn);
}

}  // namespace qel::net
