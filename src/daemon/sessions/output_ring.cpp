#include "daemon/sessions/output_ring.hpp"

#include <exception>

#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon {

SessionState::SessionState(std::uint64_t id, std::string ep, std::uint16_t r, std::uint16_t c,
                           std::uint64_t capacity)
    : session_id(id),
      endpoint(std::move(ep)),
      screen(term::screen::session::make(r, c)),
      ring_capacity(capacity),
      controller_epoch(std::make_shared<std::atomic<std::uint64_t>>(0)),
      controller_cursor(std::make_shared<std::atomic<std::uint64_t>>(0)),
      rows(r),
      cols(c) {}

void OutputBell::ring() {
  {
    std::lock_guard g(mu_);
    ++rung_;
    at_ = MonoClock::now();
  }
  cv_.notify_all();
}

std::pair<std::uint64_t, MonoInstant> OutputBell::last() {
  std::lock_guard g(mu_);
  return {rung_, at_};
}

void OutputBell::wait_past(std::uint64_t seen, MonoInstant until) {
  std::unique_lock g(mu_);
  cv_.wait_until(g, until, [&] { return rung_ > seen; });
}

SessionGuard::SessionGuard(SessionState& s) : s_(&s), lock_(s.mu_), uncaught_(std::uncaught_exceptions()) {}

SessionGuard::~SessionGuard() {
  if (s_ && std::uncaught_exceptions() > uncaught_) s_->poisoned_ = true;
}

namespace sessionhost {

std::atomic<bool>& presence_dirty() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {
platform::chan::Wake& presence_dirty_wake() {
  static platform::chan::Wake w;
  return w;
}
}  // namespace

void mark_presence_dirty() {
  presence_dirty().store(true, std::memory_order_release);
  presence_dirty_wake().poke();
}

void await_presence_dirty(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::stop_callback on_stop(stop, [] { presence_dirty_wake().poke(); });
  if (presence_dirty().load(std::memory_order_acquire) || stop.stop_requested()) return;
  (void)presence_dirty_wake().wait_until(until);
}

void check_ring_after_poison(SessionState& s) {
  if (s.ring.empty()) return;
  bool torn = s.ring.size() > s.ring_capacity || s.ring.back().seq >= s.next_seq ||
              s.ring.front().seq > s.ring.back().seq;
  if (!torn) return;
  auto had = s.ring.size();
  std::deque<OutputChunk>().swap(s.ring);
  proto::oneline::emit("broker: session " + std::to_string(s.session_id) + " output ring was torn by a poison-recover (had " +
                       std::to_string(had) + " chunks, next_seq " + std::to_string(s.next_seq) +
                       "); reset to empty — scrollback self-heals on the next output");
}

SessionGuard repair_output_ring(SessionState& s) {
  SessionGuard g(s);
  if (g.poisoned()) check_ring_after_poison(s);
  return g;
}

void publish_viewer_count(SessionState& s) {
  if (s.endpoint.empty()) return;
  mark_presence_dirty();
  (void)store::info_json::set_viewer_count(store::perch::endpoint_dir(s.endpoint),
                                           static_cast<std::uint32_t>(s.viewers.size()));
}

void broadcast_to_viewers(SessionState& s, const wire::Envelope& event) {
  if (s.viewers.empty()) return;
  std::vector<std::uint64_t> evict;
  for (auto& [vid, seat] : s.viewers) {
    wire::Envelope copy = event;
    if (seat.queue.try_send(copy) != platform::chan::SendResult::Sent) evict.push_back(vid);
  }
  for (auto vid : evict) {
    auto it = s.viewers.find(vid);
    it->second.evicted->store(true);
    s.viewers.erase(it);  // the seat's queue closes; its writer reports the eviction
  }
  if (!evict.empty()) publish_viewer_count(s);
}

PushResult push_output(SessionState& s, std::string_view bytes) {
  std::uint64_t seq = s.next_seq++;
  s.ring.push_back(OutputChunk{seq, std::string(bytes)});
  s.output_bell.ring();
  while (s.ring.size() > s.ring_capacity) s.ring.pop_front();

  if (s.resize_transition) {
    auto& t = *s.resize_transition;
    if (!t.held_range)
      t.held_range = std::make_pair(seq, seq);
    else
      t.held_range->second = seq;
    if (t.held_bytes + bytes.size() <= kHoldCap) {
      t.held_bytes += bytes.size();
      std::uint64_t epoch = t.epochs[t.phase];
      if (!t.held.empty() && t.held.back().epoch == epoch) {
        t.held.back().data.append(bytes);
      } else {
        auto [r, c] = t.sizes[t.phase];
        t.held.push_back(HeldChunk{std::string(bytes), epoch, r, c});
      }
    } else {
      t.dropped_bytes += bytes.size();
    }
    return PushResult{false, s.controller_epoch->load()};
  }

  auto ev = wire::msg::output_event(s.session_id, seq, bytes);
  broadcast_to_viewers(s, ev);
  std::uint64_t epoch = s.controller_epoch->load();
  if (!s.controller) {
    s.screen->feed(bytes);
    return PushResult{false, epoch};
  }
  ControllerItem item{ControllerItem::Kind::Live, seq, std::move(ev)};
  bool drop = false;
  switch (s.controller->queue.try_send(item)) {
    case platform::chan::SendResult::Sent:
      s.controller->last_handoff = MonoClock::now();
      s.screen->feed(bytes);
      return PushResult{false, epoch};
    case platform::chan::SendResult::Full:
      drop = std::chrono::duration_cast<std::chrono::seconds>(MonoClock::now() - s.controller->last_handoff).count() >= 5;
      break;
    case platform::chan::SendResult::Closed:
      drop = true;
      break;
  }
  s.screen->feed(bytes);
  return PushResult{drop, epoch};
}

ResumeOutput resume_output(SessionState& s, std::uint64_t from_seq) {
  ResumeOutput out;
  if (s.next_seq == 0) return out;
  if (from_seq > 0 && from_seq >= s.presentation_floor) {
    for (const auto& c : s.ring)
      if (c.seq >= from_seq) out.chunks.emplace_back(c.seq, c.data);
    return out;
  }
  out.repaint = true;
  out.chunks.emplace_back(s.next_seq - 1, s.screen->render_repaint());
  return out;
}

}  // namespace sessionhost
}  // namespace qel::daemon
