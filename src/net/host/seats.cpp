/*
 * Queues events for local clients, numbers and replays presence events, and rations the seats of
 * connections still proving membership. A subscriber seat passes envelopes through a bounded queue
 * to its own writer thread, and shared flags tell of failure, cancel and end. The presence hub
 * records an event and offers it under one lock, and lets its seat go once an offer is turned
 * down. The proof table counts its strangers at each request and calls back into the host only
 * after releasing its mutex. The text helpers build bound errors and recognise them by fixed
 * phrases.
 */
#include "net/host/seats.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "proto/oneline.hpp"

namespace qel::net::nethost {

namespace msg = wire::msg;

// Whole seconds are written short: 30000 ms gives "30s", 1500 ms gives "1500ms" and 0 gives "0s".
std::string bound_text(std::chrono::milliseconds bound) {
  auto ms = bound.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

namespace {
constexpr std::string_view kExceeded = "exceeded the ";
constexpr std::string_view kBound = " bound";
}  // namespace

std::string past_bound(std::string_view op, std::chrono::milliseconds bound) {
  return std::string(op) + " " + std::string(kExceeded) + bound_text(bound) + std::string(kBound) +
         " (peer unresponsive)";
}

// Looks for the two phrases past_bound puts in, in that order, whatever stands between them. The
// wording of no_stream_within shares only the second, so it does not match.
bool names_past_bound(std::string_view text) {
  const auto at = text.find(kExceeded);
  return at != std::string_view::npos && text.find(kBound, at) != std::string_view::npos;
}

namespace {
constexpr std::string_view kNoStream = ": no stream to the peer within the ";
}  // namespace

std::string no_stream_within(std::string_view op, std::chrono::milliseconds bound) {
  return std::string(op) + std::string(kNoStream) + bound_text(bound) + std::string(kBound) +
         " — it answers on its connection, but let this node open no stream more on it in that time (those it "
         "allows are all still open)";
}

bool names_no_stream(std::string_view text) { return text.find(kNoStream) != std::string_view::npos; }

std::string_view halt_reason_text(HaltReason r) { return r == HaltReason::Poisoned ? "Poisoned" : "Overflow"; }

// Held by the seat and by its writer, so the writer can still report its end after the seat is
// destroyed.
struct SubscriberSeat::Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

qel::Result<std::shared_ptr<SubscriberSeat>, HostError> SubscriberSeat::spawn(TaskGroup& tasks, SinkPtr sink,
                                                                               std::vector<wire::Envelope> replay,
                                                                               Flag extra, const std::string& label,
                                                                               SeatWritten written, Flag patient) {
  std::shared_ptr<SubscriberSeat> seat(new SubscriberSeat());
  seat->sink_ = sink;
  seat->done_ = std::make_shared<Done>();
  auto [tx, rx] = qel::platform::chan::bounded<wire::Envelope>(kSeatQueue);
  seat->queue_ = std::move(tx);
  // The body holds shared parts and never the seat itself: the destructor closes the queue without
  // waiting, so the writer may outlive the seat.
  auto body = [sink, replay = std::move(replay), rx = std::make_shared<qel::platform::chan::Receiver<wire::Envelope>>(std::move(rx)),
               poisoned = seat->poisoned_, exited = seat->exited_, extra, done = seat->done_,
               written = std::move(written), patient = std::move(patient), cancelled = seat->cancelled_,
               in_patient = seat->in_patient_write_]() mutable {
    auto fail = [&](std::string_view detail) {
      poisoned->store(true);
      if (extra) extra->store(true);
      sink->log_lifecycle("stream-sub-writer-poison", detail);
    };
    // Each write is bounded but a patient one, which a cancel ends: one that comes first
    // is seen here, one that comes during the write gives it up.
    auto write = [&](const wire::Envelope& env) {
      if (!patient || !patient->load()) return sink->write(env);
      // Set before cancelled is read, while cancel_and_wait sets cancelled before it reads this
      // flag. With that order at least one side sees the other; swapped, both could miss and the
      // write would go on uncancelled.
      in_patient->store(true);
      const bool ok = !cancelled->load() && sink->write_patiently(env);
      in_patient->store(false);
      return ok;
    };
    // A write that fails because of a cancel must not poison the seat. A seat that is not patient
    // takes no notice of a cancel and still writes out its queue.
    auto given_up = [&] { return patient && patient->load() && cancelled->load(); };
    bool ok = true;
    // Events offered meanwhile wait in the queue and so follow the replay in order; a slow replay
    // can let the queue fill up.
    for (auto& env : replay) {
      if (given_up()) break;
      if (!write(env)) {
        if (!given_up()) fail("replay write failed");
        ok = false;
        break;
      }
      if (written) written(env);
    }
    replay.clear();
    while (ok && !given_up()) {
      // Asleep until an event is queued or the seat closes (its sender goes).
      auto env = rx->recv();
      if (!env || given_up()) break;
      if (!write(*env)) {
        if (!given_up()) fail("live write failed");
        break;
      }
      if (written) written(*env);
    }
    rx->close();
    // Set before done is signalled, so whoever waited for done finds writer_exited() true.
    exited->store(true);
    std::lock_guard g(done->mu);
    done->done = true;
    done->cv.notify_all();
  };
  if (auto s = tasks.spawn("sub-writer-" + label, std::move(body)); !s)
    return std::unexpected(other_error("spawn seat writer thread"));
  return seat;
}

SubscriberSeat::~SubscriberSeat() { close(); }

// The reason matters to a stream: HeldStream cancels the lease on Poisoned, but on Overflow only
// drops the seat. The mutex keeps close() from resetting the queue during a send.
std::optional<HaltReason> SubscriberSeat::offer(wire::Envelope env) {
  if (poisoned_->load()) return HaltReason::Poisoned;
  std::lock_guard g(mu_);
  switch (queue_.try_send(env)) {
    case qel::platform::chan::SendResult::Sent: return std::nullopt;
    case qel::platform::chan::SendResult::Full: return HaltReason::Overflow;
    case qel::platform::chan::SendResult::Closed: return HaltReason::Poisoned;
  }
  return HaltReason::Poisoned;
}

void SubscriberSeat::close() {
  std::lock_guard g(mu_);
  queue_.reset();
}

// Whether the writer ended in time is not returned. Hold no lock here that the writer's callback
// takes (a stream's takes the stream's mutex), or the two block each other until the bound runs
// out.
void SubscriberSeat::close_and_wait(std::chrono::milliseconds bound) {
  close();
  std::unique_lock lk(done_->mu);
  (void)done_->cv.wait_for(lk, bound, [&] { return done_->done; });
}

void SubscriberSeat::cancel_and_wait(std::chrono::milliseconds bound) {
  cancelled_->store(true);
  if (in_patient_write_->load()) sink_->give_up();
  close_and_wait(bound);
}

// The connection that holds the failed seat may attach again at once; only another one has to wait
// for the writer to end.
bool seat_busy(const std::shared_ptr<SubscriberSeat>& seat, SinkKey attaching) {
  return seat && seat->writer_poisoned() && !seat->writer_exited() && seat->key() != attaching;
}

// ---- presence ----

void PresenceHub::offer_locked(const msg::NetPresenceEvent& ev) {
  if (!seat_) return;
  auto halt = seat_->offer(msg::net_presence_event(ev));
  if (!halt) return;
  // Taken out first, so later events find no seat. After an overflow the writer still writes what
  // was queued.
  auto seat = std::move(seat_);
  seat->sink().log_lifecycle("presence-sub-halt", "reason=" + std::string(halt_reason_text(*halt)));
  seat->close();
}

void PresenceHub::publish(msg::NetPresenceEvent ev) {
  std::lock_guard g(mu_);
  // Numbering, history and offer happen under one lock, which attach also holds while it builds
  // its replay: an event is either replayed or offered, never both, and none falls between. After
  // 5000 events the history holds seqs 904 to 4999.
  ev.seq = next_seq_++;
  history_.push_back(ev);
  while (history_.size() > kPresenceHistoryCap) history_.pop_front();
  offer_locked(ev);
}

void PresenceHub::publish_bare(std::string kind, std::uint64_t conn_id, std::string remote_id_hex) {
  msg::NetPresenceEvent ev;
  ev.change = std::move(kind);
  ev.conn_id = conn_id;
  ev.remote_id_hex = std::move(remote_id_hex);
  publish(std::move(ev));
}

void PresenceHub::publish_dial_failed(std::string node_hex, std::string reason, proto::json::JsonValue addr) {
  msg::NetPresenceEvent ev;
  ev.change = "dial-failed";
  ev.conn_id = 0;
  ev.remote_id_hex = std::move(node_hex);
  ev.reason = std::move(reason);
  ev.remote_addr = std::move(addr);
  publish(std::move(ev));
}

qel::Result<void, HostError> PresenceHub::attach(SinkPtr sink, std::uint64_t from_seq) {
  std::lock_guard g(mu_);
  if (seat_busy(seat_, sink->key()))
    return std::unexpected(
        HostError{HostError::Kind::WouldBlock,
                  "presence " + std::string(kSubscriberBusy) + ": prior subscriber still draining"});
  if (seat_) {
    // Closed but not waited for, since a wait under this lock would hold up publish. If the spawn
    // below fails, the hub is left with no seat.
    seat_->close();
    seat_.reset();
  }
  sink->note_trail("presence-subscriber");
  sink->log_lifecycle("presence-sub-attach", "from_seq=" + std::to_string(from_seq));
  std::vector<wire::Envelope> replay;
  // A from_seq older than the history starts at the oldest event kept; one past its end replays
  // nothing.
  for (auto& ev : history_)
    if (ev.seq >= from_seq) replay.push_back(msg::net_presence_event(ev));
  auto seat = SubscriberSeat::spawn(tasks_, std::move(sink), std::move(replay), nullptr, "presence");
  if (!seat) return std::unexpected(seat.error());
  seat_ = std::move(*seat);
  return {};
}

void PresenceHub::drop_for(SinkKey key) {
  std::lock_guard g(mu_);
  // The key is compared so that a connection going away does not drop a seat another one has taken
  // over.
  if (seat_ && seat_->key() == key) {
    seat_->close();
    seat_.reset();
  }
}

void PresenceHub::close_seat() {
  std::shared_ptr<SubscriberSeat> seat;
  {
    std::lock_guard g(mu_);
    // Moved out under the lock and waited for outside it, so publish and attach are not blocked
    // for as long as the writer takes.
    seat = std::move(seat_);
  }
  if (seat) seat->close_and_wait();
}

std::vector<msg::NetPresenceEvent> PresenceHub::history() const {
  std::lock_guard g(mu_);
  return {history_.begin(), history_.end()};
}

std::uint64_t PresenceHub::next_seq() const {
  std::lock_guard g(mu_);
  return next_seq_;
}

bool PresenceHub::seat_taken() const {
  std::lock_guard g(mu_);
  return static_cast<bool>(seat_);
}

ProofSeats::ProofSeats(std::size_t cap, std::size_t strangers_cap, std::size_t per_source, LookAt look_at)
    : cap_(cap), strangers_cap_(strangers_cap), per_source_(per_source), look_at_(std::move(look_at)) {}

namespace {
// Refusing has ended once nobody was refused for this long: a host that comes back in
// bursts is one time refusing began, not one for each burst.
constexpr auto kHeldBackQuiet = std::chrono::seconds(30);
}  // namespace

std::optional<std::uint64_t> ProofSeats::take(const std::string& source, bool member, std::function<void()> give_way) {
  std::function<void()> ends;
  std::optional<std::uint64_t> seat;
  bool began = false;
  {
    std::lock_guard g(mu_);
    // Read before the check: if one period ends and the next begins within this call, the look
    // asked for earlier is still to come, and no second one is asked for.
    const bool was_on = on_;
    check_ended_locked();
    std::size_t strangers = 0, from_source = 0;
    for (const auto& [id, s] : seats_) {
      if (s.member) continue;
      ++strangers;
      if (s.source == source) ++from_source;
    }
    // This machine's own address is every local process's: no share of one caller.
    if (source == "127.0.0.1" || source == "[::1]") from_source = 0;
    // With no stranger to displace, a member too is refused at the cap.
    if (seats_.size() >= cap_ && member && strangers > 0) {
      // The oldest stranger's seat is the member's now.
      auto oldest = std::find_if(seats_.begin(), seats_.end(), [](const auto& e) { return !e.second.member; });
      // Ids only grow and the map is ordered by them, so the first stranger found is the oldest.
      ends = std::move(oldest->second.give_way);
      seats_.erase(oldest);
      ++gave_way_;
      note_held_back_locked(false);
    }
    // With a per_source of 8, a ninth stranger from one address is refused even while seats are
    // free; a member is held to the cap alone.
    const bool room = seats_.size() < cap_ && (member || (strangers < strangers_cap_ && from_source < per_source_));
    if (room) {
      seat = next_++;
      seats_.emplace(*seat, Seat{source, member, std::move(give_way)});
    } else {
      ++refused_;
      note_held_back_locked(true);
    }
    began = on_ && !was_on;
  }
  // Called without the lock, because ending a connection may lead to give_back, which locks the
  // same mutex.
  if (ends) ends();
  if (began && look_at_) look_at_(std::chrono::steady_clock::now() + kHeldBackQuiet);
  return seat;
}

void ProofSeats::look() {
  std::optional<std::chrono::steady_clock::time_point> again;
  {
    std::lock_guard g(mu_);
    check_ended_locked();
    // Each refusal moves last_ on, so the look moves too: begun at 0 s and last refused at 20 s,
    // the look at 30 s finds 10 s of quiet and asks for 50 s.
    if (on_) again = last_ + kHeldBackQuiet;
  }
  if (again && look_at_) look_at_(*again);
}

void ProofSeats::give_back(std::uint64_t seat) {
  std::lock_guard g(mu_);
  // A seat that already gave way is no longer here and this does nothing; as ids are not reused,
  // it cannot free another connection's seat.
  seats_.erase(seat);
  check_ended_locked();
}

std::size_t ProofSeats::held() const {
  std::lock_guard g(mu_);
  return seats_.size();
}

std::string ProofSeats::share_locked() const {
  std::map<std::string, std::size_t> by_source;
  std::size_t strangers = 0;
  // Both counts belong to the condition. Strangers from addresses A, A and B read as 3 from 2
  // addresses, at most 2 from one.
  for (const auto& [id, s] : seats_)
    if (!s.member) ++strangers, ++by_source[s.source];
  std::size_t most = 0;
  for (const auto& [src, n] : by_source) most = std::max(most, n);
  return std::to_string(strangers) + " of them strangers' from " + std::to_string(by_source.size()) +
         (by_source.size() == 1 ? " address" : " addresses") + " (at most " + std::to_string(most) + " from one)";
}

void ProofSeats::note_held_back_locked(bool refused) {
  // Renewed at each refusal or giving way, also when no line is due, since the quiet time is
  // measured from the latest one.
  last_ = std::chrono::steady_clock::now();
  if (on_) return;
  on_ = true;
  since_ = last_;
  proto::oneline::emit("PROOF_ADMISSION_ON: " + std::to_string(seats_.size()) + " connections awaiting proof, " +
                       share_locked() + "; " +
                       (refused ? "new strangers are refused" : "the oldest stranger's gives way to each member's"));
}

void ProofSeats::check_ended_locked() {
  if (!on_ || std::chrono::steady_clock::now() - last_ < kHeldBackQuiet) return;
  on_ = false;
  // Measured up to the last refusal or giving way, without the quiet time after it; a single
  // refusal reads as 0s.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(last_ - since_).count();
  proto::oneline::emit("PROOF_ADMISSION_OFF: after " + std::to_string(secs) + "s; " + std::to_string(refused_) +
                       " refused, " + std::to_string(gave_way_) + " strangers gave way to members");
  // Cleared so that the next period reports only its own counts.
  refused_ = gave_way_ = 0;
}

}  // namespace qel::net::nethost
