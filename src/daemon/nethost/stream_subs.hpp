// What a local subscriber sees of a held mesh stream and of the presence feed: each
// received read becomes a numbered chunk in a bounded ring, the stream's first line is
// kept as its opener, and one subscriber seat per stream (and one for the node's
// presence feed) carries the replay and then the live events to one broker
// connection through a queue of 1024 envelopes drained by the seat's own writer.
//
// Offers never wait: a full queue halts the seat (Overflow), a closed queue or a
// poisoned connection halts it (Poisoned). The network host owns the streams and the
// hub; these types are what it keeps per stream and per node.
//
// Lock order: a stream's (or the presence hub's) lock before its seat's lock, and
// before the connection's own locks (trail and lifecycle lines); a seat's lock takes
// only its queue's.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/bounded_conn.hpp"
#include "platform/chan.hpp"
#include "platform/result.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_net.hpp"

namespace qel::daemon {

inline constexpr std::size_t kSeatQueue = 1024;
inline constexpr std::size_t kPresenceKept = 4096;
inline constexpr std::size_t kOpenerLimit = 65536;

// QEL_STREAM_RING_CHUNKS: "+"? digits; unset, empty, zero, invalid or too large: 4096.
std::size_t stream_ring_chunks();

enum class HaltReason : std::uint8_t { Poisoned, Overflow };
std::string_view halt_reason_text(HaltReason r);

// One subscriber seat: the queue, its writer thread and the connection it writes to.
class SubscriberSeat {
 public:
  // Starts the writer with the replay batch; fails only when no thread can start.
  static qel::Result<std::shared_ptr<SubscriberSeat>, std::string> start(std::shared_ptr<BoundedConn> conn,
                                                                         std::vector<wire::Envelope> replay,
                                                                         std::string thread_name);
  ~SubscriberSeat();

  enum class Offer : std::uint8_t { Sent, Full, Closed };
  // Never waits. Closed also for a connection that has been retired.
  Offer offer(wire::Envelope env);
  // The writer writes what is queued and ends.
  void close();
  // The writer has ended, or is ending (its queue is closed).
  bool writer_done() const;
  const std::shared_ptr<BoundedConn>& conn() const { return conn_; }

 private:
  struct Shared;
  SubscriberSeat() = default;
  std::shared_ptr<BoundedConn> conn_;
  mutable std::mutex mu_;
  chan::Sender<wire::Envelope> queue_;
  std::shared_ptr<Shared> shared_;
};

// A stream held by the network host, as its subscribers see it.
class HeldStream {
 public:
  struct Params {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    bool initiated_locally = false;
    wire::msg::StreamLifetime lifetime = wire::msg::StreamLifetime::Durable;
    std::size_t ring_capacity = 4096;
    bool keep_all = false;  // exempt from dropping old chunks
  };
  explicit HeldStream(Params p);

  // One read from the peer: opener capture, next seq, ring, offer to the seat.
  void ingest(std::string_view bytes);
  // The peer finished its side.
  void finish();

  // Seat taken by another connection whose writer lives: "stream {} subscriber busy:
  // prior subscriber still draining". Otherwise replaces the seat and starts the
  // writer with the replay from `from_seq` (then the end, when finished).
  qel::Result<void, std::string> attach_subscriber(std::shared_ptr<BoundedConn> conn, std::uint64_t from_seq);
  // True when `conn` held the seat (now empty).
  bool release_subscriber(const BoundedConn& conn);
  // Empties the seat when `conn` still holds it; logs nothing.
  void release_on_exit(const BoundedConn& conn);
  // First call: retired, chunks dropped, seat emptied; true. Later calls false.
  bool retire();
  // Empties the seat (the stream leaves the table).
  void close_seat();

  // The first line without its line feed, once one arrived within the first 64 KiB.
  std::optional<std::string> opener() const;
  wire::msg::NetStreamInfo info() const;
  bool seat_taken() const;
  std::uint64_t id() const { return p_.stream_id; }
  const Params& params() const { return p_; }

 private:
  void offer_locked(wire::Envelope env);
  void halt_locked(HaltReason why);

  Params p_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::uint64_t, std::string>> ring_;
  std::uint64_t next_seq_ = 0;
  bool finished_ = false;
  bool retired_ = false;
  std::string opener_buf_;
  bool opener_done_ = false;
  std::optional<std::string> opener_;
  std::shared_ptr<SubscriberSeat> seat_;
};

// The node's presence feed: numbered events, the latest 4096 kept, one seat.
class PresenceHub {
 public:
  // Numbers the event (from 0 for the daemon's run), keeps it and offers it.
  void publish(wire::msg::NetPresenceEvent ev);
  // Silent when another connection's writer still holds the seat.
  void attach_subscriber(std::shared_ptr<BoundedConn> conn, std::uint64_t from_seq);
  // Empties the seat when `conn` holds it.
  void release_subscriber(const BoundedConn& conn);
  std::uint64_t next_seq() const;
  bool seat_taken() const;

 private:
  mutable std::mutex mu_;
  std::deque<wire::msg::NetPresenceEvent> kept_;
  std::uint64_t next_seq_ = 0;
  std::shared_ptr<SubscriberSeat> seat_;
};

}  // namespace qel::daemon
