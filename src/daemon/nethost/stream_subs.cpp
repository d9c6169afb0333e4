/*
 * Delivers numbered stream chunks and presence events to one subscriber connection at a time,
 * replay first and live events after. HeldStream and PresenceHub number and keep what arrives,
 * then offer it to their current SubscriberSeat, whose thread does the blocking connection writes.
 * Attaching builds the replay and installs the seat under the same lock that numbers new items, so
 * the hand-over from replay to live leaves no gap and repeats nothing. A failed offer empties the
 * seat but not the kept items, so a later attach can resume from a sequence number.
 */
#include "daemon/nethost/stream_subs.hpp"

#include <thread>

#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"

namespace qel::daemon {

std::size_t stream_ring_chunks() {
  return static_cast<std::size_t>(platform::settings::decimal(platform::settings::Key::StreamRingChunks));
}

std::string_view halt_reason_text(HaltReason r) { return r == HaltReason::Poisoned ? "Poisoned" : "Overflow"; }

// Shared with the writer thread: `done` turns true once the writer stops taking items.
struct SubscriberSeat::Shared {
  std::atomic<bool> done{false};
};

qel::Result<std::shared_ptr<SubscriberSeat>, std::string> SubscriberSeat::start(std::shared_ptr<BoundedConn> conn,
                                                                                std::vector<wire::Envelope> replay,
                                                                                std::string thread_name) {
  std::shared_ptr<SubscriberSeat> seat(new SubscriberSeat());
  seat->conn_ = conn;
  seat->shared_ = std::make_shared<Shared>();
  auto [tx, rx] = chan::bounded<wire::Envelope>(kSeatQueue);
  seat->queue_ = std::move(tx);
  // The writer captures the connection and the shared flag but not the seat, so the seat can be
  // destroyed while the writer is still draining.
  auto writer = [conn, replay = std::move(replay), rx = std::move(rx), shared = seat->shared_]() mutable {
    bool ok = true;
    // Live envelopes offered meanwhile wait in the queue, so the subscriber sees the whole replay
    // before the first live one.
    for (auto& env : replay)
      if (!conn->write(env)) {
        conn->log_lifecycle("stream-sub-writer-poison", "replay write failed");
        ok = false;
        break;
      }
    while (ok) {
      auto env = rx.recv();
      // An empty result means the sender is gone and the queue is drained, which is how close()
      // ends the thread.
      if (!env) break;
      if (!conn->write(*env)) {
        conn->log_lifecycle("stream-sub-writer-poison", "live write failed");
        break;
      }
    }
    // Set before the receiver closes, so an offer refused because of that close already finds
    // writer_done() true.
    shared->done.store(true);
    rx.close();
  };
  auto started = platform::threads::start_named(std::move(thread_name), std::move(writer));
  if (!started) return std::unexpected(std::string("the subscriber writer thread could not start"));
  return seat;
}

SubscriberSeat::~SubscriberSeat() { close(); }

SubscriberSeat::Offer SubscriberSeat::offer(wire::Envelope env) {
  if (conn_->retired()) return Offer::Closed;
  std::lock_guard g(mu_);
  switch (queue_.try_send(env)) {
    case chan::SendResult::Sent: return Offer::Sent;
    case chan::SendResult::Full: return Offer::Full;
    case chan::SendResult::Closed: return Offer::Closed;
  }
  return Offer::Closed;
}

void SubscriberSeat::close() {
  std::lock_guard g(mu_);
  queue_.reset();
}

bool SubscriberSeat::writer_done() const {
  if (shared_->done.load()) return true;
  std::lock_guard g(mu_);
  // A closed seat counts as done even while its last queued envelopes are being written, so
  // another connection may take over at that point.
  return !queue_;
}

// ---- HeldStream ----

HeldStream::HeldStream(Params p) : p_(std::move(p)) {
  // With a capacity of 0 ingest would drop each chunk as soon as it was stored, leaving nothing to
  // replay.
  if (p_.ring_capacity == 0) p_.ring_capacity = 1;
}

void HeldStream::halt_locked(HaltReason why) {
  if (!seat_) return;
  // Moving the seat out first leaves the stream without a subscriber at once; the local pointer
  // keeps the connection reachable for the log line.
  auto seat = std::move(seat_);
  seat->close();
  seat->conn()->log_lifecycle("stream-sub-halt", "stream=" + std::to_string(p_.stream_id) +
                                                     " reason=" + std::string(halt_reason_text(why)));
}

void HeldStream::offer_locked(wire::Envelope env) {
  if (!seat_) return;
  switch (seat_->offer(std::move(env))) {
    case SubscriberSeat::Offer::Sent: return;
    case SubscriberSeat::Offer::Full: return halt_locked(HaltReason::Overflow);
    case SubscriberSeat::Offer::Closed: return halt_locked(HaltReason::Poisoned);
  }
}

void HeldStream::ingest(std::string_view bytes) {
  std::lock_guard g(mu_);
  if (!opener_done_) {
    // Only the first 65536 bytes are searched. With 65530 buffered, 6 more are looked at: a line
    // feed among them ends the opener, otherwise the buffer is full and the opener stays empty for
    // good.
    std::size_t room = kOpenerLimit - opener_buf_.size();
    std::string_view part = bytes.substr(0, room);
    auto nl = part.find('\n');
    if (nl != std::string_view::npos) {
      opener_buf_.append(part.substr(0, nl));
      opener_ = std::move(opener_buf_);
      opener_done_ = true;
    } else {
      opener_buf_.append(part);
      if (opener_buf_.size() >= kOpenerLimit) opener_done_ = true;
    }
    if (opener_done_) opener_buf_ = std::string();
  }
  // Numbered before the retired check, so next_seq still counts reads that arrive after retirement
  // although they are neither kept nor offered.
  std::uint64_t seq = next_seq_++;
  if (retired_) return;
  ring_.emplace_back(seq, std::string(bytes));
  // With a capacity of 4096, storing chunk 4096 drops chunk 0 and the oldest chunk that can be
  // replayed becomes 1.
  if (!p_.keep_all && ring_.size() > p_.ring_capacity) ring_.pop_front();
  offer_locked(wire::msg::net_stream_data_event(p_.stream_id, seq, bytes));
}

void HeldStream::finish() {
  std::lock_guard g(mu_);
  if (finished_) return;
  finished_ = true;
  // The end event carries the next unused number without consuming it, so it equals the count of
  // chunks received.
  if (!retired_) offer_locked(wire::msg::net_stream_eof_event(p_.stream_id, next_seq_));
}

qel::Result<void, std::string> HeldStream::attach_subscriber(std::shared_ptr<BoundedConn> conn,
                                                               std::uint64_t from_seq) {
  std::lock_guard g(mu_);
  // The same connection may attach again over its own live seat; only a different one has to wait
  // for the old writer.
  if (seat_ && seat_->conn().get() != conn.get() && !seat_->writer_done())
    return std::unexpected("stream " + std::to_string(p_.stream_id) + " subscriber busy: prior subscriber still draining");
  if (seat_) {
    seat_->close();
    seat_.reset();
  }
  auto id = std::to_string(p_.stream_id);
  conn->note_trail("stream-subscriber stream=" + id);
  conn->log_lifecycle("stream-sub-attach", "stream=" + id + " from_seq=" + std::to_string(from_seq));
  std::vector<wire::Envelope> replay;
  // If the ring holds 5 to 9 and from_seq is 7, the replay is 7, 8, 9 and the first live chunk is
  // 10. A from_seq below 5 starts at 5, without an error.
  for (auto& [seq, data] : ring_)
    if (seq >= from_seq) replay.push_back(wire::msg::net_stream_data_event(p_.stream_id, seq, data));
  if (finished_) replay.push_back(wire::msg::net_stream_eof_event(p_.stream_id, next_seq_));
  auto seat = SubscriberSeat::start(conn, std::move(replay), "sub-writer-s" + id);
  if (!seat) return std::unexpected(seat.error());
  seat_ = std::move(*seat);
  return {};
}

bool HeldStream::release_subscriber(const BoundedConn& conn) {
  std::lock_guard g(mu_);
  if (!seat_ || seat_->conn().get() != &conn) return false;
  seat_->close();
  seat_.reset();
  conn.log_lifecycle("stream-sub-release", "stream=" + std::to_string(p_.stream_id));
  return true;
}

void HeldStream::release_on_exit(const BoundedConn& conn) {
  std::lock_guard g(mu_);
  if (!seat_ || seat_->conn().get() != &conn) return;
  seat_->close();
  seat_.reset();
}

bool HeldStream::retire() {
  std::lock_guard g(mu_);
  if (retired_) return false;
  retired_ = true;
  ring_.clear();
  if (seat_) {
    seat_->close();
    seat_.reset();
  }
  return true;
}

void HeldStream::close_seat() {
  std::lock_guard g(mu_);
  if (seat_) {
    seat_->close();
    seat_.reset();
  }
}

std::optional<std::string> HeldStream::opener() const {
  std::lock_guard g(mu_);
  return opener_;
}

wire::msg::NetStreamInfo HeldStream::info() const {
  std::lock_guard g(mu_);
  wire::msg::NetStreamInfo i;
  i.stream_id = p_.stream_id;
  i.conn_id = p_.conn_id;
  i.remote_id_hex = p_.remote_id_hex;
  i.next_seq = next_seq_;
  i.finished = finished_;
  i.initiated_locally = p_.initiated_locally;
  // An empty ring reports next_seq, meaning nothing older can be replayed; this also holds after
  // retire() clears it.
  i.floor_seq = ring_.empty() ? next_seq_ : ring_.front().first;
  i.lifetime = p_.lifetime;
  return i;
}

bool HeldStream::seat_taken() const {
  std::lock_guard g(mu_);
  return static_cast<bool>(seat_);
}

// ---- PresenceHub ----

void PresenceHub::publish(wire::msg::NetPresenceEvent ev) {
  std::lock_guard g(mu_);
  // The caller's seq is overwritten here, so the hub's order under the lock is the only numbering.
  ev.seq = next_seq_++;
  kept_.push_back(ev);
  if (kept_.size() > kPresenceKept) kept_.pop_front();
  if (!seat_) return;
  auto r = seat_->offer(wire::msg::net_presence_event(ev));
  if (r == SubscriberSeat::Offer::Sent) return;
  // Halting drops only the subscriber; the event is already in kept_ and a later attach can replay
  // it.
  auto seat = std::move(seat_);
  seat->close();
  seat->conn()->log_lifecycle(
      "presence-sub-halt",
      "reason=" + std::string(halt_reason_text(r == SubscriberSeat::Offer::Full ? HaltReason::Overflow
                                                                                 : HaltReason::Poisoned)));
}

void PresenceHub::attach_subscriber(std::shared_ptr<BoundedConn> conn, std::uint64_t from_seq) {
  std::lock_guard g(mu_);
  if (seat_ && seat_->conn().get() != conn.get() && !seat_->writer_done()) return;
  if (seat_) {
    seat_->close();
    seat_.reset();
  }
  conn->note_trail("presence-subscriber");
  conn->log_lifecycle("presence-sub-attach", "\tfrom_seq=" + std::to_string(from_seq));
  std::vector<wire::Envelope> replay;
  for (auto& ev : kept_)
    if (ev.seq >= from_seq) replay.push_back(wire::msg::net_presence_event(ev));
  auto seat = SubscriberSeat::start(conn, std::move(replay), "sub-writer-presence");
  // If the thread cannot start, the hub stays without a subscriber and the caller is not told.
  if (seat) seat_ = std::move(*seat);
}

void PresenceHub::release_subscriber(const BoundedConn& conn) {
  std::lock_guard g(mu_);
  if (seat_ && seat_->conn().get() == &conn) {
    seat_->close();
    seat_.reset();
  }
}

std::uint64_t PresenceHub::next_seq() const {
  std::lock_guard g(mu_);
  return next_seq_;
}

bool PresenceHub::seat_taken() const {
  std::lock_guard g(mu_);
  return static_cast<bool>(seat_);
}

}  // namespace qel::daemon
