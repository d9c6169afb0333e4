// A hosted session's mutable state: the numbered output ring, the headless screen,
// the resize hold, the controller lease and the viewer seats. Everything here is
// touched only under the session lock, taken through `sessionhost::repair_output_ring`.
//
// The output path never waits on a client: it offers each event to bounded queues
// that the viewers' and the controller's own writer threads drain.
//
// Lock order: the session lock before a lease's WriteMark and Revocation locks and
// before an endpoint's EndpointInfoLock; those three take nothing further. The session
// table's lock is let go before a session lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/broker/bounded_conn.hpp"
#include "platform/chan.hpp"
#include "term/screen/session_screen.hpp"
#include "wire/local/envelope.hpp"

namespace qel::daemon {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

inline constexpr std::size_t kViewerQueue = 256;
inline constexpr std::size_t kControllerQueue = 4096;
inline constexpr std::size_t kMaxViewers = 32;
inline constexpr std::uint64_t kHoldCap = 1048576;

struct OutputChunk {
  std::uint64_t seq = 0;
  std::string data;
};

struct HeldChunk {
  std::string data;
  std::uint64_t epoch = 0;
  std::uint16_t rows = 0, cols = 0;
};

// Output held back while a resize is in flight.
struct ResizeTransition {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> held_range;  // first, last held seq
  std::vector<HeldChunk> held;
  std::uint64_t epochs[2] = {0, 0};
  std::uint64_t held_bytes = 0;
  std::uint64_t dropped_bytes = 0;
  std::pair<std::uint16_t, std::uint16_t> sizes[2] = {{0, 0}, {0, 0}};  // old, requested
  std::uint8_t phase = 0;
};

// What travels on a controller's queue: live output, a sync point (both with the seq
// they carry), or a frame without a seq (the exit, ceremony frames).
struct ControllerItem {
  enum class Kind : std::uint8_t { Live, Sync, Plain };
  Kind kind = Kind::Plain;
  std::uint64_t seq = 0;
  wire::Envelope event;
};

// Set by a writer while one of its writes is in progress.
struct WriteMark {
  std::mutex mu;
  std::optional<MonoInstant> since;
};

// The taker's name, left for the displaced writer to report.
struct Revocation {
  std::mutex mu;
  std::optional<std::string> by;
};

// A running writer thread holds a copy of its token; a token held only by its seat or
// lease means the writer has ended.
using WriterToken = std::shared_ptr<int>;

struct ControllerLease {
  platform::chan::Sender<ControllerItem> queue;
  std::optional<std::string> by;
  MonoInstant last_handoff{};
  std::shared_ptr<BoundedConn> conn;
  std::shared_ptr<WriteMark> blocked_since;
  WriterToken writer;
  std::shared_ptr<Revocation> revoked_by;
  std::uint64_t gen = 0;
  std::uint64_t from_seq = 0;
  bool seal_ceremony = false;
  bool writer_ended() const { return writer && writer.use_count() == 1; }
};

struct ViewerSeat {
  platform::chan::Sender<wire::Envelope> queue;
  std::shared_ptr<BoundedConn> conn;
  std::optional<std::string> by;
  std::shared_ptr<std::atomic<bool>> evicted;
  WriterToken writer;
};

// Rung once per output chunk, under the session lock; waiters take only its own lock,
// so a thread can sleep until the terminal prints without holding the session.
class OutputBell {
 public:
  void ring();
  // Chunks rung so far, and when the last one was (the epoch when none was).
  std::pair<std::uint64_t, MonoInstant> last();
  // Returns once more than `seen` chunks have rung, or at `until`.
  void wait_past(std::uint64_t seen, MonoInstant until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t rung_ = 0;
  MonoInstant at_{};
};

// The session hooks of the broker that started a session.
struct SessionHooks;

class SessionState {
 public:
  SessionState(std::uint64_t session_id, std::string endpoint, std::uint16_t rows, std::uint16_t cols,
               std::uint64_t ring_capacity);

  std::uint64_t session_id;
  std::string endpoint;
  std::unique_ptr<term::screen::HeadlessScreen> screen;

  std::deque<OutputChunk> ring;
  std::uint64_t ring_capacity;
  std::uint64_t next_seq = 0;
  std::uint64_t presentation_floor = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> controller_epoch;
  std::shared_ptr<std::atomic<std::uint64_t>> controller_cursor;
  std::optional<ResizeTransition> resize_transition;
  std::uint16_t rows, cols;
  std::uint64_t resize_generation = 0;

  std::optional<ControllerLease> controller;
  std::map<std::uint64_t, ViewerSeat> viewers;
  std::uint64_t next_viewer_id = 0;
  OutputBell output_bell;
  // The engine room only: its first controller has had the session's briefing.
  bool engine_room_briefed = false;
  // Those of the broker that started it; none for a session made on its own.
  std::shared_ptr<const SessionHooks> hooks;

 private:
  friend class SessionGuard;
  std::mutex mu_;
  bool poisoned_ = false;
};

// The session lock. A holder that leaves by an exception marks it poisoned; later
// holders take it all the same (after the ring check).
class SessionGuard {
 public:
  explicit SessionGuard(SessionState& s);
  ~SessionGuard();
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard(SessionGuard&& o) noexcept
      : s_(std::exchange(o.s_, nullptr)), lock_(std::move(o.lock_)), uncaught_(o.uncaught_) {}
  // Releases the lock early; the guard is spent.
  void unlock() {
    if (s_ && std::uncaught_exceptions() > uncaught_) s_->poisoned_ = true;
    if (lock_.owns_lock()) lock_.unlock();
    s_ = nullptr;
  }
  SessionState& operator*() const { return *s_; }
  SessionState* operator->() const { return s_; }
  bool poisoned() const { return s_->poisoned_; }
  void mark_poisoned() { s_->poisoned_ = true; }

 private:
  SessionState* s_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

namespace sessionhost {

// Set whenever the broker writes presence fields; the attachment observer clears it.
std::atomic<bool>& presence_dirty();
// Sets presence_dirty and wakes the observer waiting for it.
void mark_presence_dirty();
// Until presence_dirty is marked, `until` passes or a stop is requested.
void await_presence_dirty(std::stop_token stop, std::chrono::steady_clock::time_point until);

// Takes the session lock; after a poisoned holder, a torn ring is emptied (and said so).
SessionGuard repair_output_ring(SessionState& s);
// The ring check on its own, for a guard already held.
void check_ring_after_poison(SessionState& s);

struct PushResult {
  bool drop_controller = false;
  std::uint64_t epoch = 0;
};
// Records and delivers one chunk; the session lock is held by the caller.
PushResult push_output(SessionState& s, std::string_view bytes);
// Offers the event to every viewer; those that cannot take it are evicted.
void broadcast_to_viewers(SessionState& s, const wire::Envelope& event);
void publish_viewer_count(SessionState& s);

// The first output for a subscriber that asks for `from_seq`: a repaint (one sync
// event at next_seq - 1), a replay of ring chunks, or nothing.
struct ResumeOutput {
  bool repaint = false;
  std::vector<std::pair<std::uint64_t, std::string>> chunks;
};
ResumeOutput resume_output(SessionState& s, std::uint64_t from_seq);

}  // namespace sessionhost
}  // namespace qel::daemon
