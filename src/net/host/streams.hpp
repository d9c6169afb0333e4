// Held streams: each received read becomes a numbered chunk in a bounded ring, the
// first line is pinned as the stream's opener, and one subscriber seat carries the
// replay and then the live chunks to one client.
//
// Memory a peer can make us hold is bounded: a ring keeps at most `ring_cap` chunks
// (itself at most kRingChunksMax, whatever the setting says) and at most
// kRingBytesMax bytes, and the rings of one connection together at most
// kConnHeldBytesMax; past a bound the oldest chunks go (or, under a hold limit, the
// reader pauses).
//
// A paced stream (one this node opened with a web fetch: a body read at its client's
// pace) drops nothing: a chunk leaves the ring once its subscriber's writer has written
// it (or it is drained), and only then is its room granted back to the sender. The
// sender is held to one stream window ahead, so such a stream never holds more than
// kPacedHoldBytes, and it holds back no other stream of its connection. Nothing on
// the way times the client's pauses: the seat waits for the client to read, and the
// other end (a stream a peer opened with a web fetch) waits for the window to open,
// each as long as its connection lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/host/errors.hpp"
#include "net/host/seats.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::net::nethost {

using Deadline = std::chrono::steady_clock::time_point;
using wire::msg::StreamLifetime;

inline constexpr std::size_t kChunkMax = 65536;
// A peer's stream is refused at once when its first line runs past this: the largest
// first record any sender writes (a whole message of the longest body), not a chunk.
inline constexpr std::size_t kOpenerMax = wire::kFirstRecordMax;
// kOpenerMax, or the tests' lower bound (QEL_TEST_FIRST_RECORD_MAX, digits), read once:
// a receiver that refuses what an ordinary send writes.
std::size_t opener_bound();
// The first records still coming in on all connections, before they are held or taken.
// Past it a stream with part of one in waits to read more (a stream's first chunk is
// always read).
inline constexpr std::uint64_t kFirstRecordsHeldMax = 256ULL << 20;
inline constexpr std::uint64_t kDefaultRingChunks = 4096;
inline constexpr std::uint64_t kRingChunksMax = 16384;
inline constexpr std::uint64_t kRingBytesMax = 64ULL << 20;
inline constexpr std::uint64_t kConnHeldBytesMax = 256ULL << 20;
// The QUIC stream window: what a paced stream's sender may be ahead of its consumer.
inline constexpr std::uint64_t kPacedHoldBytes = 1ULL << 20;

// QEL_STREAM_RING_CHUNKS: "+"? digits above 0, else 4096; never above kRingChunksMax.
std::uint64_t ring_chunks_setting();
std::uint64_t clamp_ring_chunks(std::uint64_t wanted);

// The sending half of a held stream.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual qel::Result<void, HostError> write_all(std::string_view bytes, Deadline deadline) = 0;
  virtual qel::Result<void, HostError> finish(Deadline deadline) = 0;
  // Ends the stream as incomplete: after a write that failed part way nothing may follow.
  virtual void reset() {}
  // All of `bytes`, for as long as the peer keeps taking the stream: fails once it took
  // nothing of it for `stall`. By default one write under a deadline `stall` away.
  virtual qel::Result<void, HostError> write_while_taken(std::string_view bytes, std::chrono::milliseconds stall);
  // Waits on the same terms until at most `at_most` bytes written wait for the peer; how
  // many still do. By default none wait once written.
  virtual qel::Result<std::uint64_t, HostError> wait_taken(std::uint64_t, std::chrono::milliseconds) { return 0; }
  // Whether all that was written and the end went out, so the peer may hold it whole. By
  // default what is finished is with the peer.
  virtual bool sent_whole() const { return true; }
  // From now on its bytes go before those of the connection's other streams.
  virtual void set_urgent() {}
  // Told each time the peer takes more while a write waits for room or for the peer
  // (where the writer can tell), so that a piece longer in going than the bound still
  // counts as moving.
  void watch(std::function<void()> taken) { taken_ = std::move(taken); }

 protected:
  std::function<void()> taken_;
};

// How many of a send's bytes the peer has taken so far (written, where the writer cannot
// tell), told as it moves; `whole` once all of a finished send and its end went out (told
// at once), so that whoever loses sight of the send after that knows the peer may hold it.
// False back: whoever asked is gone without being told the whole, so the send is cut and
// the peer keeps nothing of what that asker takes for cut.
using SendProgress = std::function<bool(std::uint64_t taken, bool whole)>;
// What of a request this node finishes may still be on its way when the send returns:
// the reply bound that follows covers it even on the slowest link.
inline constexpr std::uint64_t kRequestTail = kChunkMax;

// The receiving half.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  struct Read {
    // Idle: nothing by the deadline; Reset: the sender cut the stream, so what came is
    // not whole.
    enum class Kind : std::uint8_t { Data, End, Idle, Reset } kind = Kind::Idle;
    std::string bytes;
  };
  // Any other stream error counts as the end.
  virtual Read read(std::size_t max, Deadline deadline) = 0;
  // We read no more.
  virtual void stop() = 0;
  // From now on the sender gets room back only through grant(n), n bytes already read.
  virtual void pace() {}
  virtual void grant(std::uint64_t) {}
};

struct StreamChunk {
  std::uint64_t seq = 0;
  std::string data;
};

enum class OpenerState : std::uint8_t { Collecting, Complete, Abandoned };

// Everything guarded by the stream lock.
struct StreamState {
  std::mutex mu;
  std::condition_variable drained;
  std::uint64_t stream_id = 0;
  OpenerState opener_state = OpenerState::Collecting;
  std::string opener;  // bytes collected, then the opener when complete; counted in conn_bytes
  std::shared_ptr<SubscriberSeat> seat;
  std::deque<StreamChunk> ring;
  std::uint64_t ring_bytes = 0;
  Flag lease = make_flag();  // set: canceled
  std::uint64_t next_seq = 0;
  std::uint64_t ring_cap = kDefaultRingChunks;
  std::uint64_t hold_limit = 0;
  Flag paced = make_flag();  // also its seat's: set, the seat waits for the client to read
  bool finished = false;
  // The bytes all rings of this stream's connection hold.
  std::shared_ptr<std::atomic<std::uint64_t>> conn_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::uint64_t floor_seq() const { return ring.empty() ? next_seq : ring.front().seq; }
};

class HeldStream;

// A peer's stream that this process serves itself instead of holding it for a local
// client: what the peer sends goes to the taker on the stream's reader thread.
class StreamTaker {
 public:
  virtual ~StreamTaker() = default;
  virtual void data(std::string_view bytes) = 0;
  // The peer finished the stream, or it is gone.
  virtual void end() = 0;
};
// What the taker is offered: the stream, with its first line in.
struct StreamHead {
  std::shared_ptr<HeldStream> stream;
  std::string_view first_line;
  std::chrono::milliseconds send_bound;
};
// A taker for the stream, or none to hold it as any other.
using TakeStream = std::function<std::shared_ptr<StreamTaker>(const StreamHead&)>;

class HeldStream {
 public:
  struct Params {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    bool initiated_locally = false;
    StreamLifetime lifetime = StreamLifetime::Durable;
    std::uint64_t ring_cap = kDefaultRingChunks;
    std::shared_ptr<std::atomic<std::uint64_t>> conn_bytes;  // none: a budget of its own
  };
  HeldStream(Params p, std::unique_ptr<StreamWriter> writer, TaskGroup& tasks);
  ~HeldStream();

  std::uint64_t id() const { return p_.stream_id; }
  std::uint64_t conn_id() const { return p_.conn_id; }
  const std::string& remote_id_hex() const { return p_.remote_id_hex; }
  bool initiated_locally() const { return p_.initiated_locally; }
  StreamLifetime lifetime() const { return p_.lifetime; }

  // The reader's side.
  void append(std::string_view bytes);
  void mark_finished();
  // Waits (up to `until`) while a hold limit is reached; true when there is room.
  bool wait_for_hold_room(Deadline until);
  // Its reader is done with it: all the peer sent before its end is in.
  void reader_done();
  // Waits (up to `until`) for that; true once it is so.
  bool wait_reader_done(Deadline until);

  // Lease canceled: "stream N lease canceled (subscriber poisoned) — serve leg terminated".
  // `bound` counts time without progress, not the whole send: it goes on for as long as
  // the peer keeps taking the stream (or another send on it moves), and the answer to a
  // peer's web fetch is not bounded at all (see above). A request this node finishes
  // returns once the peer has taken all of it but kRequestTail, so a reply wait that
  // starts then counts the peer's time, not the link's; a send that fails part way
  // resets the stream.
  qel::Result<void, HostError> send(std::string_view bytes, bool finish, std::chrono::milliseconds bound,
                                    const SendProgress& progress = {});

  qel::Result<void, HostError> attach_subscriber(SinkPtr sink, std::uint64_t from_seq);
  bool release_subscriber(SinkKey key);
  void drop_subscriber_for(SinkKey key);
  // Non-terminal: true the first time; empties the ring and the seat.
  bool retire();
  // Marks it retired and empties the seat; true when it was not retired before.
  bool retire_terminal();
  bool retired() const { return retired_.load(); }
  // Gone from the table: its reader stops and its bytes leave the connection's budget.
  void remove();
  bool removed() const { return removed_.load(); }
  // Served by a taker in this process: no local client is offered it.
  void mark_taken() { taken_.store(true); }
  // The receiving half, for a paced stream's grants.
  void set_reader(std::weak_ptr<StreamReader> reader) { reader_ = std::move(reader); }
  // From now on read at its consumer's pace (see above).
  void pace();
  bool paced() const;
  bool taken() const { return taken_.load(); }
  // A peer's stream that came whole and is still being served: neither answered (our
  // side finished) nor retired.
  bool awaits_answer() const;
  // A peer opened it with a message: its answer goes as urgent as the message came.
  bool answers_message() const;
  // A request this node sent whole whose answer has not ended, or a peer's request that
  // awaits this node's answer: its connection is in use.
  bool unsettled() const;

  std::optional<std::string> opener() const;
  // Its first line ran past opener_bound(): no opener will be pinned.
  bool opener_refused() const;
  // What it holds now goes, opener too, and no more is kept from the peer; the stream
  // stays in its reader's hands until it ends.
  void give_back();
  // Its subscriber, if any, hears `why` as the stream's end: what it read is not whole.
  void tell_cut(std::string why);
  // Cuts both directions on the wire now: the peer hears it will get no more, and that
  // we read no more. A send another thread has in hand is left to end on its own.
  void reset_both();
  // This node sent its end: the peer may hold all of it.
  bool finished_here() const { return answered_.load(); }
  // Something was sent on it from this node (a peer's stream being answered).
  bool answering() const { return answering_.load(); }
  wire::msg::NetStreamInfo info() const;
  bool seat_taken() const;
  void set_hold_limit(std::uint64_t limit);
  std::pair<std::string, bool> drain();
  std::uint64_t held_bytes() const;
  std::vector<std::uint64_t> ring_seqs() const;

 private:
  void offer_locked(wire::Envelope env);
  void drop_opener_locked();
  void halt_locked(HaltReason why);
  void drop_front_locked();
  std::shared_ptr<SubscriberSeat> take_seat_locked();
  void grant(std::uint64_t n);
  // A peer opened it with a web fetch: what is sent is read at its client's pace.
  bool answers_web_fetch() const;
  // Whether the settled opener passes `test`, read once into `known` (-1 until then).
  bool opener_is(std::atomic<int>& known, bool (*test)(std::string_view)) const;
  bool lock_writer(std::unique_lock<std::timed_mutex>& w, std::chrono::milliseconds bound);
  qel::Result<void, HostError> write_locked(std::string_view bytes, bool finish, std::chrono::milliseconds bound,
                                            const SendProgress& progress);
  void moved() { moved_at_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

  Params p_;
  TaskGroup& tasks_;
  std::shared_ptr<StreamState> state_ = std::make_shared<StreamState>();
  std::timed_mutex writer_mu_;
  // When the send that holds the writer last moved (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> moved_at_{0};
  std::unique_ptr<StreamWriter> writer_;
  std::atomic<bool> retired_{false};
  std::atomic<bool> removed_{false};
  std::atomic<bool> taken_{false};
  std::atomic<bool> given_back_{false};
  std::atomic<bool> answered_{false};
  std::atomic<bool> sent_any_{false};
  std::atomic<bool> answering_{false};
  mutable std::atomic<int> web_answer_{-1};      // answers_web_fetch once known: 1 or 0
  mutable std::atomic<int> message_answer_{-1};  // answers_message once known: 1 or 0
  std::weak_ptr<StreamReader> reader_;
  std::mutex read_mu_;
  std::condition_variable read_cv_;
  bool read_done_ = false;
};

}  // namespace qel::net::nethost
