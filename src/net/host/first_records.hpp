// The first records still coming in from the peers, before they are held or taken.
//
// They share one bound (kFirstRecordsHeldMax) per peer, not per connection: a peer may
// open as many connections as it likes. A lone peer may use the whole pool, as its many
// sends at once want. Once the pool is full, a peer that holds at least an equal share
// of it among the peers with records coming in has its streams wait to read more (flow
// control: nothing is dropped), while a peer below its share still gets in up to it; so
// the pool holds less than twice the bound, besides each peer's oldest record coming in,
// which always goes on (a peer's records never all wait on each other), and a stream's
// first chunk, which is always read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "net/host/streams.hpp"

namespace qel::net::nethost {

// How long a first record may bring no new byte before its stream is reset.
inline constexpr std::chrono::milliseconds kFirstRecordIdle{30000};

class FirstRecordPool {
 public:
  explicit FirstRecordPool(std::uint64_t bound = kFirstRecordsHeldMax) : bound_(bound) {}

  void add(const std::string& peer, std::uint64_t stream, std::uint64_t n);
  // The stream's `n` bytes went: none of its record is left here.
  void release(const std::string& peer, std::uint64_t stream, std::uint64_t n);
  // Whether the stream, with part of its record in, must wait before it reads more.
  bool must_wait(const std::string& peer, std::uint64_t stream) const;

  std::uint64_t bytes() const;
  std::uint64_t peer_bytes(std::string_view peer) const;

 private:
  struct Peer {
    std::uint64_t bytes = 0;
    std::set<std::uint64_t> streams;  // with part of a record in
  };
  const std::uint64_t bound_;
  mutable std::mutex mu_;
  std::uint64_t all_ = 0;
  std::map<std::string, Peer, std::less<>> peers_;
};

// When each peer's streams last brought bytes into this node. Behind a thin link the
// senders do not share the way in evenly: while one peer's stream fills it, another's
// packets are dropped and its stream brings nothing, however long it tries. Such a first
// record waits on the way in, not on its sender, so it is not judged stalled while
// another peer's stream moves; only a way in that carried nothing of the others for the
// bound leaves its silence to the sender. Only a stream past kMovesBesideFrom bytes
// counts: the small feeds that keep the mesh live come and go beside anything, and a
// peer holding records it never ends is still cut while they do. One entry a peer,
// dropped once quiet for kInboundMovesKept.
inline constexpr std::uint64_t kMovesBesideFrom = 16 * 1024;
inline constexpr std::chrono::minutes kInboundMovesKept{10};
class InboundMoves {
 public:
  using Clock = std::chrono::steady_clock;
  void moved(const std::string& peer, Clock::time_point at);
  // Whether a peer other than `peer` brought bytes at or after `since`.
  bool others_since(std::string_view peer, Clock::time_point since);

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> last_;
};

// One stream's first record while it comes in, counted in its pool.
class FirstRecord {
 public:
  FirstRecord(FirstRecordPool& pool, std::string peer, std::uint64_t stream)
      : pool_(pool), peer_(std::move(peer)), stream_(stream) {}
  ~FirstRecord() { clear(); }
  FirstRecord(const FirstRecord&) = delete;
  FirstRecord& operator=(const FirstRecord&) = delete;

  void add(std::string_view more);
  void clear();
  const std::string& bytes() const { return bytes_; }
  bool must_wait() const { return !bytes_.empty() && pool_.must_wait(peer_, stream_); }

 private:
  FirstRecordPool& pool_;
  const std::string peer_;
  const std::uint64_t stream_;
  std::string bytes_;
};

}  // namespace qel::net::nethost
