// The lanes of the streams that go on for as long as their peer's link takes: pages of
// notices, sync answers, digests and release records (bulk), and the small feeds that
// keep the mesh live, registry rows and seals (feed). Such a stream is served in a lane
// of the peer it came from, apart from the slots every stream starts in and messages
// and other short asks are served in, so a peer that trickles holds its own lanes and
// nobody else's: each peer holds at most 4, at most 3 of them bulk (one is always left for its
// feeds); all peers together hold 32, except that a peer holding none is always given
// one, so no peer waits for the others' lanes to come free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brain/dispatch/seat.hpp"

namespace qel::brain::dispatch {

inline constexpr std::size_t peer_lanes_max = 32;
inline constexpr std::size_t lanes_per_peer = 4;
inline constexpr std::size_t bulk_lanes_per_peer = 3;

// Where a stream of a kind is served: start to end in its slot, or in a lane of its peer.
enum class Lane : std::uint8_t { Slot, Bulk, Feed };
Lane lane_of(std::uint8_t kind);

class PeerLanes {
 public:
  explicit PeerLanes(std::size_t total = peer_lanes_max, std::size_t per_peer = lanes_per_peer,
                     std::size_t bulk_per_peer = bulk_lanes_per_peer)
      : total_(total), per_peer_(per_peer), bulk_per_peer_(bulk_per_peer) {}
  PeerLanes(const PeerLanes&) = delete;
  PeerLanes& operator=(const PeerLanes&) = delete;

  // A lane of `peer`'s for one stream, or none while the peer's share (or, for a peer
  // that holds some, every lane) is taken.
  std::optional<Seat> take(std::string_view peer, Lane lane);
  // How many more streams of `peer` `take` would seat now in `lane`.
  std::size_t room(std::string_view peer, Lane lane);
  std::size_t held();
  std::size_t held_by(std::string_view peer);

 private:
  struct Held {
    std::size_t all = 0;
    std::size_t bulk = 0;
  };
  std::size_t room_locked(std::string_view peer, Lane lane) const;
  void give_back(const std::string& peer, Lane lane);

  const std::size_t total_;
  const std::size_t per_peer_;
  const std::size_t bulk_per_peer_;
  std::mutex mu_;
  std::size_t held_ = 0;
  std::map<std::string, Held, std::less<>> by_peer_;
};

}  // namespace qel::brain::dispatch
