/*
 * Sorts stream kinds into lanes and counts the lanes held, per peer and in total. take checks for
 * room and counts the lane under one lock, so two threads cannot both get the last one. The Seat
 * it returns carries a callback to give_back that points at this object, which must therefore
 * outlive its seats.
 */
#include "brain/dispatch/peer_lanes.hpp"

#include <algorithm>

#include "wire/mesh/cross_node.hpp"

namespace qel::brain::dispatch {

Lane lane_of(std::uint8_t kind) {
  using K = wire::StreamKind;
  switch (static_cast<K>(kind)) {
    case K::Sync:
    case K::Update:
    case K::Notif:
    case K::DigestPull: return Lane::Bulk;
    case K::Registry:
    case K::Seal: return Lane::Feed;
    default: return Lane::Slot;
  }
}

// Needs mu_ held by the caller. With the default limits, a peer holding 3 bulk lanes has room for
// 0 more bulk but 1 feed, if the pool allows.
std::size_t PeerLanes::room_locked(std::string_view peer, Lane lane) const {
  if (lane == Lane::Slot) return 0;
  Held h;
  if (auto it = by_peer_.find(peer); it != by_peer_.end()) h = it->second;
  std::size_t mine = h.all < per_peer_ ? per_peer_ - h.all : 0;
  if (lane == Lane::Bulk) mine = std::min(mine, h.bulk < bulk_per_peer_ ? bulk_per_peer_ - h.bulk : 0);
  // held_ can exceed total_, because a peer holding none is seated even at 32 held; an unclamped
  // subtraction would wrap around.
  const std::size_t pool = held_ < total_ ? total_ - held_ : 0;
  // A peer holding none gets one whatever the others hold.
  return std::min(mine, std::max<std::size_t>(pool, h.all == 0 ? 1 : 0));
}

std::optional<Seat> PeerLanes::take(std::string_view peer, Lane lane) {
  std::lock_guard lk(mu_);
  if (room_locked(peer, lane) == 0) return std::nullopt;
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) it = by_peer_.emplace(std::string(peer), Held{}).first;
  ++it->second.all;
  if (lane == Lane::Bulk) ++it->second.bulk;
  ++held_;
  return Seat([this, p = std::string(peer), lane] { give_back(p, lane); });
}

std::size_t PeerLanes::room(std::string_view peer, Lane lane) {
  std::lock_guard lk(mu_);
  return room_locked(peer, lane);
}

void PeerLanes::give_back(const std::string& peer, Lane lane) {
  std::lock_guard lk(mu_);
  --held_;
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  if (lane == Lane::Bulk) --it->second.bulk;
  // Dropping the entry at zero keeps the map to peers that hold a lane now.
  if (--it->second.all == 0) by_peer_.erase(it);
}

std::size_t PeerLanes::held() {
  std::lock_guard lk(mu_);
  return held_;
}

std::size_t PeerLanes::held_by(std::string_view peer) {
  std::lock_guard lk(mu_);
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? 0 : it->second.all;
}

}  // namespace qel::brain::dispatch
