/*
 * Turns socket address texts into sortable binary keys and builds peer addresses whose entries
 * stand in one fixed order without repeats. The parser ip_key supports the ordering, the expansion
 * of wildcard sockets, the family summary and the port lookup, and a text it cannot read yields no
 * key rather than an error. own_addr collects an endpoint's sockets and, where one is bound to
 * every address, the machine's interface addresses, then passes the result through normalise. The
 * JSON conversions run the same normalisation in both directions. No state is kept between calls.
 */
#include "net/endpoint/peer_addr.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

namespace qel::net::endpoint {
namespace {

// The defaulted comparison goes member by member in declaration order, so reordering the fields
// changes the sort order of addresses. An IPv4 address fills the first four bytes and leaves the
// rest zero.
struct IpKey {
  int family = 0;  // 4 before 6
  std::array<std::uint8_t, 16> addr{};
  std::uint32_t port = 0;
  auto operator<=>(const IpKey&) const = default;
};

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:443" gives host
// "[::1]" and port 443. The brackets decide the family, so an IPv6 text without them is tried as
// IPv4 and gives no key.
std::optional<IpKey> ip_key(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  IpKey k;
  try {
    // std::stoul throws when the port has no leading digits or is out of its range; the catch
    // turns both into "no key".
    k.port = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    k.family = 6;
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), k.addr.data()) != 1) return std::nullopt;
    return k;
  }
  k.family = 4;
  if (inet_pton(AF_INET, host.c_str(), k.addr.data()) != 1) return std::nullopt;
  return k;
}

int rank(const PeerAddrEntry& e) { return static_cast<int>(e.index()); }  // Relay, Ip, Custom

bool entry_less(const PeerAddrEntry& a, const PeerAddrEntry& b) {
  // Past this line both entries hold the same alternative, which is what keeps the std::get calls
  // on b from throwing.
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  if (auto* ra = std::get_if<PeerAddr::Relay>(&a)) return ra->url < std::get<PeerAddr::Relay>(b).url;
  if (auto* ia = std::get_if<PeerAddr::Ip>(&a)) {
    auto ka = ip_key(ia->addr), kb = ip_key(std::get<PeerAddr::Ip>(b).addr);
    if (ka && kb) return *ka < *kb;
    if (ka || kb) return ka.has_value();  // unreadable texts last
    return ia->addr < std::get<PeerAddr::Ip>(b).addr;
  }
  auto& ca = std::get<PeerAddr::Custom>(a);
  auto& cb = std::get<PeerAddr::Custom>(b);
  return std::tie(ca.id, ca.data) < std::tie(cb.id, cb.data);
}

// The port is a parameter because interface addresses carry none of use; the caller gives that of
// the wildcard socket. IPv6 gets brackets so that ip_key can read the text back.
std::string sock_text(const sockaddr* sa, std::uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

}  // namespace

// std::unique drops only neighbouring equals, so the sort has to come first.
void normalise(PeerAddr& a) {
  std::stable_sort(a.addrs.begin(), a.addrs.end(), entry_less);
  a.addrs.erase(std::unique(a.addrs.begin(), a.addrs.end()), a.addrs.end());
}

// Takes its argument by value, so sorting leaves the caller's entries as they were.
proto::json::JsonValue peer_addr_to_json(PeerAddr a) {
  normalise(a);
  return wire::msg::write_node_address(a);
}

qel::Result<PeerAddr, wire::msg::NodeAddressError> peer_addr_from_json(const proto::json::JsonValue& v) {
  auto a = wire::msg::read_node_address(v);
  if (!a) return a;
  normalise(*a);
  return a;
}

std::string EndpointError::display() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text;
}

std::string MeetError::display() const {
  if (auto* e = std::get_if<EndpointError>(&v)) return "rendezvous meet: " + e->display();
  return "rendezvous meet protocol error: " + std::get<std::string>(v);
}

// The high half of each byte comes first: 0xAF gives 10 and 15, hence "af".
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string fmt_id_collision(std::string_view id, const std::vector<std::string>& nodes) {
  std::string out = "endpoint id '" + std::string(id) + "' already exists in this subnet on node(s): ";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ", ";
    out += nodes[i];
  }
  return out;
}

std::string node_id_hex(const quic::Endpoint& ep) { return hex_lower(ep.id()); }

proto::identity::PublicKey node_public_key(const quic::Endpoint& ep) {
  // An endpoint's id is the public key of its secret, so it always decodes.
  return *proto::identity::public_key_from_bytes(std::span<const std::uint8_t, 32>(ep.id()));
}

PeerAddr own_addr(const quic::Endpoint& ep) {
  PeerAddr out;
  out.id = ep.id();
  bool any4 = false, any6 = false;
  std::uint16_t port4 = 0, port6 = 0;
  for (auto& text : ep.local_addrs()) {
    auto k = ip_key(text);
    if (!k) continue;
    // All zero bytes mean a wildcard address, which no peer can dial, so only its port is kept for
    // the interface pass below.
    bool unspecified = std::all_of(k->addr.begin(), k->addr.begin() + (k->family == 4 ? 4 : 16),
                                   [](std::uint8_t b) { return b == 0; });
    if (!unspecified) {
      out.addrs.emplace_back(std::in_place_type<PeerAddr::Ip>, text);
    } else if (k->family == 4) {
      any4 = true;
      port4 = static_cast<std::uint16_t>(k->port);
    } else {
      any6 = true;
      port6 = static_cast<std::uint16_t>(k->port);
    }
  }
  if (any4 || any6) {
    // Bound to every address: list the machine's own, loopback included. Link-local
    // IPv6 addresses need an interface to be useful and are left out.
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, the result simply holds the sockets bound to specific
    // addresses.
    if (getifaddrs(&list) == 0) {
      for (auto* i = list; i; i = i->ifa_next) {
        // getifaddrs can report an interface entry with no address at all.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET && any4) {
          out.addrs.emplace_back(std::in_place_type<PeerAddr::Ip>, sock_text(i->ifa_addr, port4));
        } else if (i->ifa_addr->sa_family == AF_INET6 && any6) {
          auto* a6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
          out.addrs.emplace_back(std::in_place_type<PeerAddr::Ip>, sock_text(i->ifa_addr, port6));
        }
      }
      freeifaddrs(list);
    }
  }
  // A specific socket and the interface pass can yield the same text; this removes the repeat.
  normalise(out);
  return out;
}

std::optional<PeerAddr> endpoint_id_from_hex(std::string_view text) {
  auto key = proto::identity::parse_public_key_hex(text);
  if (!key) return std::nullopt;
  PeerAddr out;
  out.id = key->bytes();
  return out;
}

PeerAddr connection_remote_addr(const quic::Connection& conn) {
  PeerAddr out;
  out.id = conn.remote_id();
  out.addrs.emplace_back(std::in_place_type<PeerAddr::Ip>, conn.remote_addr());
  return out;
}

std::string bound_families(const PeerAddr& own) {
  bool v4 = false, v6 = false;
  for (auto& e : own.addrs) {
    if (auto* ip = std::get_if<PeerAddr::Ip>(&e)) {
      // The conditional picks which flag to set; entries without a readable key count for neither
      // family.
      if (auto k = ip_key(ip->addr)) (k->family == 4 ? v4 : v6) = true;
    }
  }
  if (v4 && v6) return "IPv4+IPv6";
  if (v4) return "IPv4-only";
  if (v6) return "IPv6-only";
  return "none";
}

std::string bound_families(const quic::Endpoint& ep) { return bound_families(own_addr(ep)); }

// Gives nothing when no socket is bound or the first one's text has no key; later sockets are not
// tried.
std::optional<std::uint16_t> local_port(const quic::Endpoint& ep) {
  auto addrs = ep.local_addrs();
  if (addrs.empty()) return std::nullopt;
  auto k = ip_key(addrs.front());
  if (!k) return std::nullopt;
  return static_cast<std::uint16_t>(k->port);
}

std::vector<std::string> ip_addrs(const PeerAddr& a) {
  std::vector<std::string> out;
  for (auto& e : a.addrs) {
    if (auto* ip = std::get_if<PeerAddr::Ip>(&e)) out.push_back(ip->addr);
  }
  return out;
}

}  // namespace qel::net::endpoint
