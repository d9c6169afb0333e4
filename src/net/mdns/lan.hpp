// Local-network discovery over multicast DNS (224.0.0.251 and ff02::fb, UDP 5353) on
// every interface that has multicast: the endpoints of this process are announced
// with their addresses, queries for them are answered, and what others announce is
// cached for as long as its records say. One responder per process, started on first
// use; every endpoint with discovery shares it.
//
// What arrives is outside input: packets are read by the bounded codec, answers are
// rate-limited, the cache is bounded, and only packets sent from the link itself (hop
// limit 255) count. A forged answer can cost no more than a failed dial: the dialler
// still checks the key the peer proves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::net::mdns {

using NodeId = std::array<std::uint8_t, 32>;

inline constexpr std::uint16_t kPort = 5353;
// Nodes held in the cache; the one expiring first makes room.
inline constexpr std::size_t kMaxCache = 256;
// Answers sent per second, all nodes together (each node at most once a second).
inline constexpr int kAnswersPerSecond = 20;
// How long a lookup that sent a query waits for its answer.
inline constexpr std::chrono::milliseconds kLookupWait{300};

// Keeps an endpoint announced while held; letting it go says goodbye (a zero TTL).
class Advert {
 public:
  virtual ~Advert() = default;
};

// Announces `id` at the addresses its sockets are bound to (texts such as "0.0.0.0:4433"
// or "[::]:4433"): an unspecified address stands for every address of the machine's
// interfaces, loopback and IPv6 link-local ones left out; a loopback-only endpoint is
// not announced. None when the local network cannot be used here.
std::unique_ptr<Advert> advertise(const NodeId& id, const std::vector<std::string>& bound);

// The addresses the local network gave for `id` and still holds. With none, a query is
// sent (at most one a second per node) and its answer waited for up to kLookupWait.
std::vector<std::string> lookup(const NodeId& id);

}  // namespace qel::net::mdns
