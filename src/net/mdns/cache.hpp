// What the local network said of other nodes, held as long as its records say. Anyone
// on the link can send an announcement, so the cache weighs what it is told:
// - an address a peer was reached at and proved its key from is "proven": an
//   announcement may add addresses beside it, but neither replaces it nor, as a
//   goodbye, erases it; it goes when its own lifetime ends;
// - each sending address holds at most kMaxPerSource nodes;
// - when the cache is full, strangers' nodes make room; members of this node's subnets
//   and nodes with a proven address are never pushed out by a stranger's;
// - a node this process is looking for is taken from whoever answers, past the sending
//   address's share: a member's machine may run many endpoints (its meeting points
//   come two a subnet), and the one asked for must not wait behind the others.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/mdns/node_records.hpp"

namespace qel::net::mdns {

using NodeId = std::array<std::uint8_t, 32>;

// Nodes held in the cache.
inline constexpr std::size_t kMaxCache = 256;
// Nodes one sending address may hold: a machine runs a few endpoints, not dozens.
inline constexpr std::size_t kMaxPerSource = 8;
// Longer lifetimes are held for this long.
inline constexpr std::uint32_t kMaxTtl = 3600;
// A node looked for stays wanted this long after the last lookup of it (a connect that
// waits looks again every 200 ms).
inline constexpr std::chrono::seconds kWantedFor{3};

class Cache {
 public:
  using Clock = std::chrono::steady_clock;

  // What one response sent from `source` (the sender's IP address) says, read at `now`.
  void take(const std::vector<wire::mdns::Sighting>& seen, const std::string& source, Clock::time_point now);
  // `id` proved its key on a connection with `addr`; only an address the cache holds is marked.
  void note_proven(const NodeId& id, const std::string& addr);
  // Which nodes are members of this node's subnets; replaces the one before.
  void set_members(std::function<bool(const NodeId&)> is_member);
  // `id` is being looked for at `now`: what is said of it is taken whatever its sender
  // already holds, and no stranger pushes it out, for kWantedFor. At most kMaxCache
  // nodes are wanted at once; past that, none more until some lapse.
  void want(const NodeId& id, Clock::time_point now);
  // The addresses still held for `id`, proven ones first; none when nothing is.
  std::optional<std::vector<std::string>> find(const NodeId& id, Clock::time_point now);
  std::size_t size();

 private:
  struct Addr {
    std::string text;
    Clock::time_point expires;
    bool proven = false;
  };
  struct Entry {
    std::vector<Addr> addrs;
    std::string source;
    bool member = false;
    Clock::time_point expires() const;
    bool shielded() const;
  };

  void take_one(const wire::mdns::Sighting& s, const std::string& source, Clock::time_point now);
  // Whether a new node fits, making room when it may.
  bool room_for(Clock::time_point now);
  void drop_expired(Clock::time_point now);
  bool wanted(const NodeId& id, Clock::time_point now) const;

  std::mutex mu_;
  std::map<NodeId, Entry> entries_;
  std::function<bool(const NodeId&)> is_member_;
  std::map<NodeId, Clock::time_point> wanted_until_;
};

}  // namespace qel::net::mdns
