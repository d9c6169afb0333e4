#include "net/host/streams.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/memory.hpp"
#include "platform/settings.hpp"
#include "wire/local/msg_session.hpp"
#include "proto/json.hpp"
#include "wire/mesh/cross_node.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::net::nethost {

namespace msg = wire::msg;

namespace {

// Takes out the chunks up to `seq` that a paced stream's subscriber has been written;
// the bytes they held.
std::uint64_t consumed_through(StreamState& s, std::uint64_t seq) {
  std::uint64_t n = 0;
  while (!s.ring.empty() && s.ring.front().seq <= seq) {
    auto size = s.ring.front().data.size();
    s.ring_bytes -= size;
    s.conn_bytes->fetch_sub(size);
    s.ring.pop_front();
    n += size;
  }
  return n;
}

// A fetch's request: its first line reads as a web request record.
bool web_fetch(std::string_view bytes) {
  auto nl = bytes.find('\n');
  auto rec = wire::read_web_record(bytes.substr(0, nl));
  return rec && std::holds_alternative<wire::web::Web>(rec->v);
}

// A message's stream: its first record is one.
bool message_opener(std::string_view bytes) {
  auto first = proto::json::parse_value(bytes.substr(0, bytes.find('\n')));
  return first && wire::classify_stream(*first) == wire::StreamKind::WanMsg;
}

}  // namespace

std::size_t opener_bound() {
  static const std::size_t bound = [] {
    const char* v = std::getenv("QEL_TEST_FIRST_RECORD_MAX");
    if (!v || !*v || std::strlen(v) > 9) return kOpenerMax;
    std::size_t n = 0;
    for (const char* c = v; *c; ++c) {
      if (*c < '0' || *c > '9') return kOpenerMax;
      n = n * 10 + static_cast<std::size_t>(*c - '0');
    }
    return n > 0 && n < kOpenerMax ? n : kOpenerMax;
  }();
  return bound;
}

std::uint64_t clamp_ring_chunks(std::uint64_t wanted) {
  if (wanted == 0) return kDefaultRingChunks;
  return std::min(wanted, kRingChunksMax);
}

std::uint64_t ring_chunks_setting() {
  return clamp_ring_chunks(platform::settings::decimal(platform::settings::Key::StreamRingChunks));
}

HeldStream::HeldStream(Params p, std::unique_ptr<StreamWriter> writer, TaskGroup& tasks)
    : p_(std::move(p)), tasks_(tasks), writer_(std::move(writer)) {
  state_->stream_id = p_.stream_id;
  state_->ring_cap = clamp_ring_chunks(p_.ring_cap);
  if (p_.conn_bytes) state_->conn_bytes = p_.conn_bytes;
}

HeldStream::~HeldStream() {
  remove();
  std::shared_ptr<SubscriberSeat> seat;
  {
    std::lock_guard g(state_->mu);
    seat = take_seat_locked();
  }
  if (seat) seat->close();
  // What the streams carried is freed as they end, but malloc keeps it.
  platform::give_back_if_due();
}

std::shared_ptr<SubscriberSeat> HeldStream::take_seat_locked() { return std::move(state_->seat); }

void HeldStream::drop_front_locked() {
  auto& s = *state_;
  auto n = s.ring.front().data.size();
  s.ring_bytes -= n;
  s.conn_bytes->fetch_sub(n);
  s.ring.pop_front();
}

void HeldStream::halt_locked(HaltReason why) {
  auto seat = take_seat_locked();
  if (!seat) return;
  seat->sink().log_lifecycle("stream-sub-halt", "stream=" + std::to_string(p_.stream_id) +
                                                    " reason=" + std::string(halt_reason_text(why)));
  if (why == HaltReason::Poisoned) state_->lease->store(true);
  seat->close();
}

void HeldStream::offer_locked(wire::Envelope env) {
  if (!state_->seat) return;
  if (auto halt = state_->seat->offer(std::move(env))) halt_locked(*halt);
}

void HeldStream::drop_opener_locked() {
  auto& s = *state_;
  s.conn_bytes->fetch_sub(s.opener.size());
  s.opener.clear();
  s.opener.shrink_to_fit();
}

void HeldStream::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard g(state_->mu);
  auto& s = *state_;
  if (given_back_.load()) return;
  if (s.opener_state == OpenerState::Collecting) {
    // Only a peer's stream is told apart by its first record; the answer on one this node
    // opened is pinned only as far as a chunk.
    const std::size_t bound = p_.initiated_locally ? kChunkMax : opener_bound();
    auto nl = bytes.find('\n');
    auto part = bytes.substr(0, nl);
    if (s.opener.size() + part.size() > bound) {
      s.opener_state = OpenerState::Abandoned;
      drop_opener_locked();
    } else {
      s.opener.append(part);
      s.conn_bytes->fetch_add(part.size());
      if (nl != std::string_view::npos) s.opener_state = OpenerState::Complete;
    }
  }
  auto seq = s.next_seq++;
  s.ring.push_back({seq, std::string(bytes)});
  s.ring_bytes += bytes.size();
  platform::note_passed(bytes.size());
  s.conn_bytes->fetch_add(bytes.size());
  if (s.hold_limit == 0 && !s.paced->load())
    while (s.ring.size() > 1 &&
           (s.ring.size() > s.ring_cap || s.ring_bytes > kRingBytesMax || s.conn_bytes->load() > kConnHeldBytesMax))
      drop_front_locked();
  offer_locked(msg::net_stream_data_event(p_.stream_id, seq, bytes));
}

void HeldStream::mark_finished() {
  std::lock_guard g(state_->mu);
  if (state_->finished) return;
  state_->finished = true;
  offer_locked(msg::net_stream_eof_event(p_.stream_id, state_->next_seq));
}

void HeldStream::reader_done() {
  {
    std::lock_guard g(read_mu_);
    read_done_ = true;
  }
  read_cv_.notify_all();
}

bool HeldStream::wait_reader_done(Deadline until) {
  std::unique_lock lk(read_mu_);
  return read_cv_.wait_until(lk, until, [&] { return read_done_; });
}

bool HeldStream::wait_for_hold_room(Deadline until) {
  std::unique_lock lk(state_->mu);
  auto room = [&] {
    auto& s = *state_;
    if (removed_.load()) return true;
    if (s.paced->load() && s.ring_bytes >= kPacedHoldBytes) return false;
    return s.hold_limit == 0 || (s.ring.size() < s.hold_limit && s.ring_bytes < kRingBytesMax);
  };
  return state_->drained.wait_until(lk, until, room);
}

bool HeldStream::opener_is(std::atomic<int>& known, bool (*test)(std::string_view)) const {
  if (p_.initiated_locally) return false;
  // Read once the opener is settled: a send does not parse it again.
  if (auto k = known.load(); k >= 0) return k == 1;
  std::lock_guard g(state_->mu);
  if (state_->opener_state == OpenerState::Collecting) return false;
  const bool yes = state_->opener_state == OpenerState::Complete && test(state_->opener);
  known.store(yes ? 1 : 0);
  return yes;
}

bool HeldStream::answers_web_fetch() const { return opener_is(web_answer_, web_fetch); }

bool HeldStream::answers_message() const { return opener_is(message_answer_, message_opener); }

qel::Result<void, HostError> StreamWriter::write_while_taken(std::string_view bytes, std::chrono::milliseconds stall) {
  return write_all(bytes, std::chrono::steady_clock::now() + stall);
}

namespace {

HostError stalled(std::chrono::milliseconds bound) {
  return other_error(past_bound("broker QUIC op", bound) +
                     " — nothing of the stream moved for that long; failing as an ordinary per-peer error");
}

// The write failed before its last byte went out, and the stream was reset: a receiver
// never reads a reset stream as whole.
HostError cut(HostError e) {
  e.message += "; the stream was " + std::string(kCutBeforeEnd) + ", so the peer keeps nothing of it";
  return e;
}

}  // namespace

bool HeldStream::lock_writer(std::unique_lock<std::timed_mutex>& w, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  // Another send holds the writer: its bytes go first, and the wait counts only the
  // time in which that send moves nothing.
  const auto since = Clock::now();
  for (;;) {
    const auto stamp = moved_at_.load();
    const auto from = std::max(since, Clock::time_point(Clock::duration(stamp)));
    if (w.try_lock_until(from + bound)) return true;
    if (moved_at_.load() == stamp) return false;
  }
}

qel::Result<void, HostError> HeldStream::write_locked(std::string_view bytes, bool finish,
                                                      std::chrono::milliseconds bound, const SendProgress& progress) {
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  bool ended = false, whole = false;
  // False once whoever asked is gone without having been told the whole.
  auto step = [&](std::uint64_t taken) {
    last = Clock::now();
    moved();
    if (!progress) return true;
    const bool now_whole = ended && !whole && writer_->sent_whole();
    const bool heard = progress(taken, now_whole);
    whole = whole || (now_whole && heard);
    return heard || whole;
  };
  // A failure after `bound` in which nothing moved is the bound's; any other says what it
  // was (a piece the path held past the bound moved all the while). Only once all of it
  // and its end went out may the peer hold it whole: a failure before that is a cut,
  // whatever ended it (the stream is reset, so the peer keeps nothing).
  auto failed = [&](HostError e) {
    const bool out = ended && writer_->sent_whole();
    writer_->reset();
    const auto moved_at = std::max(last, Clock::time_point(Clock::duration(moved_at_.load())));
    if (Clock::now() - moved_at >= bound) e = stalled(bound);
    return out ? e : cut(std::move(e));
  };
  // Whoever asked takes a write it was not told went out whole for cut: so it is, here too.
  auto forsaken = [&] {
    writer_->reset();
    return std::unexpected(cut(other_error("whoever asked for the write went away before all of it went out")));
  };
  moved();
  // In pieces, so that whoever waits (a progress reader, another send) sees it move.
  for (std::size_t off = 0; off < bytes.size();) {
    const auto piece = bytes.substr(off, kChunkMax);
    if (auto r = writer_->write_while_taken(piece, bound); !r) return std::unexpected(failed(r.error()));
    off += piece.size();
    // Written is not yet taken: what still waits for the peer is not counted.
    auto waiting = writer_->wait_taken(std::numeric_limits<std::uint64_t>::max(), bound);
    if (!step(off - std::min<std::uint64_t>(waiting ? *waiting : 0, off))) return forsaken();
  }
  if (!finish) return {};
  if (auto r = writer_->finish(Clock::now() + bound); !r) return std::unexpected(failed(r.error()));
  ended = true;
  answered_.store(true);
  // A request's reply wait starts once the peer holds it, whatever the link's speed, and
  // never before all of it went out.
  if (!p_.initiated_locally || bytes.empty()) return {};
  auto left = writer_->wait_taken(std::numeric_limits<std::uint64_t>::max(), bound);
  auto taken_at = [&](std::uint64_t waiting) { return bytes.size() - std::min<std::uint64_t>(waiting, bytes.size()); };
  while (left && *left > 0 && (*left > kRequestTail || !writer_->sent_whole())) {
    // All of it went out since the last look: told now, not at the next acknowledgement.
    if (!whole && progress && writer_->sent_whole() && !step(taken_at(*left))) return forsaken();
    const auto before = *left;
    const auto next = before > kRequestTail ? std::max(kRequestTail, before > kChunkMax ? before - kChunkMax : 0)
                                            : before - 1;
    left = writer_->wait_taken(next, bound);
    if (left && *left < before && !step(taken_at(*left))) return forsaken();
  }
  if (!left) return std::unexpected(failed(left.error()));
  if (!whole && progress && !progress(taken_at(*left), true)) return forsaken();
  return {};
}

qel::Result<void, HostError> HeldStream::send(std::string_view bytes, bool finish, std::chrono::milliseconds bound,
                                              const SendProgress& progress) {
  {
    std::lock_guard g(state_->mu);
    if (state_->lease->load())
      return std::unexpected(other_error("stream " + std::to_string(p_.stream_id) + " " + std::string(kLeaseCanceled) +
                                         " (subscriber poisoned) — serve leg terminated"));
  }
  answering_.store(true);
  platform::note_passed(bytes.size());
  // The answer to our own web fetch is a body for a client that may read it slowly.
  if (p_.initiated_locally && !bytes.empty() && !sent_any_.exchange(true) && web_fetch(bytes)) pace();
  std::unique_lock w(writer_mu_, std::defer_lock);
  if (answers_web_fetch()) {
    // The peer grants the window back as its client reads; it stops the stream once that
    // client is gone, and a lost connection ends the wait too.
    w.lock();
    if (!writer_) return std::unexpected(other_error("stream has no sending half"));
    if (!bytes.empty())
      if (auto r = writer_->write_all(bytes, Deadline::max()); !r) {
        writer_->reset();
        return r;
      }
    if (finish) {
      if (auto r = writer_->finish(Deadline::max()); !r) return r;
      answered_.store(true);
    }
    return {};
  }
  if (!lock_writer(w, bound)) return std::unexpected(stalled(bound));
  if (!writer_) return std::unexpected(other_error("stream has no sending half"));
  // The sender waits on the answer within a short budget: it never queues behind the
  // connection's bulk, whatever this side pushes the peer meanwhile.
  if (answers_message()) writer_->set_urgent();
  // A piece waits for room until the peer took as much of what went before: on a link
  // the stream has a small share of, what it takes meanwhile is told as it comes, with
  // the count last told (the peer took at least that), so the asker's wait sees it move.
  std::uint64_t told = 0;
  SendProgress counted;
  if (progress)
    counted = [&](std::uint64_t taken, bool whole) {
      told = taken;
      return progress(taken, whole);
    };
  writer_->watch([&] {
    moved();
    if (progress) (void)progress(told, false);
  });
  auto r = write_locked(bytes, finish, bound, counted);
  writer_->watch({});
  return r;
}

bool HeldStream::awaits_answer() const {
  if (p_.initiated_locally || taken_.load() || answered_.load() || retired_.load() || removed_.load()) return false;
  std::lock_guard g(state_->mu);
  return state_->finished;
}

bool HeldStream::unsettled() const {
  if (retired_.load() || removed_.load()) return false;
  if (awaits_answer()) return true;
  if (!p_.initiated_locally || !answered_.load()) return false;
  std::lock_guard g(state_->mu);
  return !state_->finished;
}

qel::Result<void, HostError> HeldStream::attach_subscriber(SinkPtr sink, std::uint64_t from_seq) {
  std::shared_ptr<SubscriberSeat> displaced;
  qel::Result<void, HostError> out;
  {
    std::lock_guard g(state_->mu);
    auto& s = *state_;
    auto id = std::to_string(p_.stream_id);
    if (seat_busy(s.seat, sink->key()))
      return std::unexpected(HostError{HostError::Kind::WouldBlock,
                                       "stream " + id + " " + std::string(kSubscriberBusy) +
                                           ": prior subscriber still draining"});
    displaced = take_seat_locked();
    sink->note_trail("stream-subscriber stream=" + id);
    sink->log_lifecycle("stream-sub-attach", "stream=" + id + " from_seq=" + std::to_string(from_seq));
    std::vector<wire::Envelope> replay;
    for (auto& c : s.ring)
      if (c.seq >= from_seq) replay.push_back(msg::net_stream_data_event(p_.stream_id, c.seq, c.data));
    if (s.finished) replay.push_back(msg::net_stream_eof_event(p_.stream_id, s.next_seq));
    s.lease = make_flag();
    // A stream may be paced after its subscriber came (a fetch subscribes, then asks).
    SeatWritten written = [state = std::weak_ptr<StreamState>(state_), reader = reader_](const wire::Envelope& env) {
      if (!wire::is<msg::NetStreamData>(env)) return;
      auto st = state.lock();
      if (!st) return;
      std::uint64_t n = 0;
      {
        std::lock_guard g(st->mu);
        if (!st->paced->load()) return;
        const auto& v = env.payload.get();
        auto seq = v.find("seq");
        if (seq == v.end() || !seq->is_number_unsigned()) return;
        n = consumed_through(*st, seq->get<std::uint64_t>());
      }
      st->drained.notify_all();
      if (auto r = reader.lock(); r && n) r->grant(n);
    };
    auto seat = SubscriberSeat::spawn(tasks_, std::move(sink), std::move(replay), s.lease, "s" + id, std::move(written),
                                      s.paced);
    if (seat)
      s.seat = std::move(*seat);
    else
      out = std::unexpected(seat.error());
  }
  if (displaced) displaced->close();
  return out;
}

bool HeldStream::release_subscriber(SinkKey key) {
  std::shared_ptr<SubscriberSeat> seat;
  {
    std::lock_guard g(state_->mu);
    if (!state_->seat || state_->seat->key() != key) return false;
    seat = take_seat_locked();
  }
  seat->sink().log_lifecycle("stream-sub-release", "stream=" + std::to_string(p_.stream_id));
  seat->close_and_wait();
  return true;
}

void HeldStream::drop_subscriber_for(SinkKey key) {
  std::shared_ptr<SubscriberSeat> seat;
  {
    std::lock_guard g(state_->mu);
    if (!state_->seat || state_->seat->key() != key) return;
    seat = take_seat_locked();
  }
  seat->close();
}

bool HeldStream::retire() {
  if (retired_.exchange(true)) return false;
  // Known before the opener goes: an answer may still be sent.
  (void)answers_web_fetch();
  std::shared_ptr<SubscriberSeat> seat;
  std::uint64_t n = 0;
  {
    std::lock_guard g(state_->mu);
    n = state_->ring_bytes;
    while (!state_->ring.empty()) drop_front_locked();
    drop_opener_locked();
    seat = take_seat_locked();
  }
  state_->drained.notify_all();
  grant(n);
  if (seat) seat->cancel_and_wait();
  return true;
}

bool HeldStream::retire_terminal() {
  bool was = retired_.exchange(true);
  std::shared_ptr<SubscriberSeat> seat;
  {
    std::lock_guard g(state_->mu);
    seat = take_seat_locked();
  }
  if (seat) seat->cancel_and_wait();
  return !was;
}

void HeldStream::remove() {
  if (removed_.exchange(true)) return;
  {
    std::lock_guard g(state_->mu);
    while (!state_->ring.empty()) drop_front_locked();
    drop_opener_locked();
  }
  state_->drained.notify_all();
}

void HeldStream::give_back() {
  (void)answers_web_fetch();
  std::shared_ptr<SubscriberSeat> seat;
  {
    std::lock_guard g(state_->mu);
    given_back_.store(true);
    retired_.store(true);
    while (!state_->ring.empty()) drop_front_locked();
    drop_opener_locked();
    seat = take_seat_locked();
  }
  state_->drained.notify_all();
  if (seat) seat->cancel_and_wait();
}

void HeldStream::tell_cut(std::string why) {
  std::lock_guard g(state_->mu);
  offer_locked(msg::error_event(std::move(why)));
}

void HeldStream::reset_both() {
  if (auto r = reader_.lock()) r->stop();
  std::unique_lock w(writer_mu_, std::try_to_lock);
  if (w.owns_lock() && writer_) writer_->reset();
}

bool HeldStream::opener_refused() const {
  std::lock_guard g(state_->mu);
  return state_->opener_state == OpenerState::Abandoned;
}

std::optional<std::string> HeldStream::opener() const {
  std::lock_guard g(state_->mu);
  if (state_->opener_state != OpenerState::Complete) return std::nullopt;
  return state_->opener;
}

msg::NetStreamInfo HeldStream::info() const {
  std::lock_guard g(state_->mu);
  msg::NetStreamInfo i;
  i.stream_id = p_.stream_id;
  i.conn_id = p_.conn_id;
  i.remote_id_hex = p_.remote_id_hex;
  i.next_seq = state_->next_seq;
  i.finished = state_->finished;
  i.initiated_locally = p_.initiated_locally;
  i.floor_seq = state_->floor_seq();
  i.lifetime = p_.lifetime;
  return i;
}

bool HeldStream::seat_taken() const {
  std::lock_guard g(state_->mu);
  return static_cast<bool>(state_->seat);
}

void HeldStream::set_hold_limit(std::uint64_t limit) {
  std::lock_guard g(state_->mu);
  state_->hold_limit = std::min(limit, kRingChunksMax);
}

std::pair<std::string, bool> HeldStream::drain() {
  std::pair<std::string, bool> out;
  {
    std::lock_guard g(state_->mu);
    for (auto& c : state_->ring) out.first += c.data;
    while (!state_->ring.empty()) drop_front_locked();
    out.second = state_->finished;
  }
  state_->drained.notify_all();
  grant(out.first.size());
  return out;
}

void HeldStream::pace() {
  {
    std::lock_guard g(state_->mu);
    if (state_->paced->exchange(true)) return;
  }
  if (auto r = reader_.lock()) r->pace();
}

bool HeldStream::paced() const {
  std::lock_guard g(state_->mu);
  return state_->paced->load();
}

void HeldStream::grant(std::uint64_t n) {
  if (n == 0) return;
  {
    std::lock_guard g(state_->mu);
    if (!state_->paced->load()) return;
  }
  if (auto r = reader_.lock()) r->grant(n);
}

std::uint64_t HeldStream::held_bytes() const {
  std::lock_guard g(state_->mu);
  return state_->ring_bytes + state_->opener.size();
}

std::vector<std::uint64_t> HeldStream::ring_seqs() const {
  std::lock_guard g(state_->mu);
  std::vector<std::uint64_t> out;
  for (auto& c : state_->ring) out.push_back(c.seq);
  return out;
}

}  // namespace qel::net::nethost
