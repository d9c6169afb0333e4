// Local-network discovery over multicast DNS (224.0.0.251 and ff02::fb, UDP 5353) on
// every interface that has multicast: the endpoints of this process are announced
// with their addresses, queries for them are answered, and what others announce is
// cached for as long as its records say. One responder per process, started on first
// use; every endpoint with discovery shares it.
//
// What arrives is outside input: packets are read by the bounded codec, answers are
// rate-limited, only packets sent from the link itself (hop limit 255) count, only
// responses sent from port 5353 are read (RFC 6762 section 6), and the cache
// (net/mdns/cache.hpp) keeps what connections proved and this node's members against
// what strangers announce. The dialler still checks the key the peer proves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/mdns/cache.hpp"

namespace qel::net::mdns {

inline constexpr std::uint16_t kPort = 5353;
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
// sent (at most one a second per node) and its answer waited for up to kLookupWait;
// `id` is wanted meanwhile (Cache::want), so its answer is taken from a sender that runs
// many endpoints.
std::vector<std::string> lookup(const NodeId& id);

// `id` proved its key on a connection with the socket address `addr`: an announcement
// no longer replaces or erases that address. Starts nothing when discovery is unused.
void note_proven(const NodeId& id, const std::string& addr);
// Which nodes are members of this node's subnets: strangers' announcements do not push
// them out of the cache. Replaces the one before; empty: none.
void set_members(std::function<bool(const NodeId&)> is_member);

}  // namespace qel::net::mdns
