#include "daemon/sessions/resize.hpp"

#include <thread>

#include "daemon/sessions/sessions.hpp"
#include "proto/oneline.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::sessionhost {

namespace {
constexpr auto kArmingWait = std::chrono::seconds(1);
constexpr auto kPollStep = std::chrono::milliseconds(5);
constexpr auto kQuietWindow = std::chrono::milliseconds(20);
constexpr auto kSettleCap = std::chrono::milliseconds(250);
}  // namespace

std::string replay_held_output(SessionState& s, ResizeTransition& t, std::uint16_t rows, std::uint16_t cols) {
  if (t.dropped_bytes > 0)
    proto::oneline::emit(
        "RESIZE_HOLD_OVERFLOW:" + std::to_string(s.session_id) + ": " + std::to_string(t.dropped_bytes) +
        " byte(s) of held output exceeded the " + std::to_string(kHoldCap) +
        "-byte hold and were dropped from the grid parse (the ring still recorded them; live delivery was SUPPRESSED, "
        "so they were never delivered raw either). The commit-time sync repaint leaves every sink and the grid sharing "
        "the same self-healing partial view — strictly more consistent than raw delivery of the same overflow, and kept "
        "loud");
  std::string captured;
  auto current = t.sizes[0];
  for (auto& h : t.held) {
    if (std::make_pair(h.rows, h.cols) != current) {
      s.screen->resize(h.rows, h.cols);
      current = {h.rows, h.cols};
    }
    captured += s.screen->feed_capture(h.data);
  }
  if (std::make_pair(rows, cols) != current) s.screen->resize(rows, cols);
  return captured;
}

void sync_presentation(SessionState& s, bool held, std::uint64_t last_held_seq, const std::string& captured) {
  s.presentation_floor = s.next_seq;
  if (s.next_seq == 0) return;
  std::uint64_t seq = held ? last_held_seq : s.next_seq - 1;
  std::string data = s.screen->render_repaint() + captured;
  auto ev = wire::msg::output_sync_event(s.session_id, seq, data);
  broadcast_to_viewers(s, ev);
  if (!s.controller) return;
  s.controller->last_handoff = MonoClock::now();
  ControllerItem item{ControllerItem::Kind::Sync, seq, std::move(ev)};
  if (s.controller->queue.try_send(item) == platform::chan::SendResult::Full)
    proto::oneline::emit("RESIZE_SYNC_DROP:" + std::to_string(s.session_id) +
                         ": the controller's live queue was Full at the transition sync point; its cursor stays below "
                         "the presentation floor and the next resume is served the repaint shape instead");
}

void apply_resize(SessionState& s, std::uint16_t rows, std::uint16_t cols) {
  std::optional<ResizeTransition> t = std::exchange(s.resize_transition, std::nullopt);
  std::string captured;
  if (!t)
    s.screen->resize(rows, cols);
  else
    captured = replay_held_output(s, *t, rows, cols);
  ++s.resize_generation;
  s.rows = rows;
  s.cols = cols;
  broadcast_to_viewers(s, wire::msg::size_event(s.session_id, rows, cols));
  if (t) sync_presentation(s, t->held_range.has_value(), t->held_range ? t->held_range->second : 0, captured);
}

void abort_resize_transition(SessionState& s) {
  std::optional<ResizeTransition> t = std::exchange(s.resize_transition, std::nullopt);
  if (!t) return;
  for (auto& h : t->held) {
    h.epoch = t->epochs[0];
    h.rows = t->sizes[0].first;
    h.cols = t->sizes[0].second;
  }
  auto captured = replay_held_output(s, *t, t->sizes[0].first, t->sizes[0].second);
  sync_presentation(s, t->held_range.has_value(), t->held_range ? t->held_range->second : 0, captured);
}

void handle_resize(Broker& b, const wire::msg::ResizeReq& req, ConnState& cs) {
  std::shared_ptr<SessionState> state;
  std::shared_ptr<term::PtySurface> pty;
  {
    auto& comp = sessions(b);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(req.session_id);
    if (it != comp.table->rows.end()) {
      state = it->second.state;
      pty = it->second.pty;
    }
  }
  if (!state) return broker::send_error(*cs.conn, no_such_session(req.session_id));
  {
    auto g = repair_output_ring(*state);
    if (!state->controller || state->controller->conn->id() != cs.conn->id()) {
      g.unlock();
      return broker::send_error(*cs.conn, "resize is controller-exclusive: only the interactive controller may resize");
    }
  }

  auto arm_deadline = MonoClock::now() + kArmingWait;
  for (;;) {
    {
      auto g = repair_output_ring(*state);
      auto& s = *state;
      if (!s.resize_transition) {
        ResizeTransition t;
        t.epochs[0] = s.resize_generation;
        t.epochs[1] = s.resize_generation + 1;
        t.sizes[0] = {s.rows, s.cols};
        t.sizes[1] = {req.rows, req.cols};
        s.resize_transition = std::move(t);
        break;
      }
      if (MonoClock::now() >= arm_deadline) {
        g.unlock();
        return broker::send_error(*cs.conn, "a resize transition is already in flight for this session");
      }
    }
    std::this_thread::sleep_for(kPollStep);
  }

  auto read_next_seq = [&] {
    auto g = repair_output_ring(*state);
    return state->next_seq;
  };
  auto cap = MonoClock::now() + kSettleCap;
  auto seen = read_next_seq();
  auto still_since = MonoClock::now();
  for (;;) {
    if (MonoClock::now() >= cap) {
      proto::oneline::emit(
          "RESIZE_SETTLE_CAP: the drain never went still within 250ms (a continuously-producing child); proceeding "
          "with the resize — in-flight old-geometry bytes may land in the new epoch");
      break;
    }
    std::this_thread::sleep_for(kPollStep);
    auto now_seen = read_next_seq();
    if (now_seen != seen) {
      seen = now_seen;
      still_since = MonoClock::now();
    } else if (MonoClock::now() - still_since >= kQuietWindow) {
      break;
    }
  }
  {
    auto g = repair_output_ring(*state);
    if (state->resize_transition) state->resize_transition->phase = 1;
  }
  auto r = term::pty::resize(*pty, term::PtySize{req.rows, req.cols, 0, 0});
  if (r) {
    auto g = repair_output_ring(*state);
    apply_resize(*state, req.rows, req.cols);
    return;
  }
  {
    auto g = repair_output_ring(*state);
    abort_resize_transition(*state);
  }
  broker::send_error(*cs.conn, "resize failed: " + r.error().to_string());
}

}  // namespace qel::daemon::sessionhost
