#include "daemon/sessions/session_exit.hpp"

#include <thread>

#include "client/session_end.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::daemon::sessionhost {

namespace {

template <class T>
void deliver(platform::chan::Sender<T>& queue, T item, const wire::Envelope& env, BoundedConn& conn,
             std::chrono::milliseconds wait) {
  auto deadline = MonoClock::now() + wait;
  for (;;) {
    auto r = queue.try_send(item);
    if (r == platform::chan::SendResult::Sent) return;
    if (r == platform::chan::SendResult::Closed || MonoClock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  proto::oneline::emit("EXIT_QUEUE_FALLBACK: conn=" + std::to_string(conn.id()) +
                       " — exit frame direct-written (sink queue full/closed past " +
                       std::to_string(wait.count()) +
                       "ms; ordering already lost to the wedge)");
  (void)conn.write(env);
}

// Waits until the output reader has been quiet for 300 ms, at most 5 s.
void settle_output(const term::ReaderHandle& reader) {
  if (!reader.shared) return;
  auto deadline = MonoClock::now() + std::chrono::seconds(5);
  auto seen = reader.bytes_delivered();
  auto since = MonoClock::now();
  while (MonoClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now_seen = reader.bytes_delivered();
    if (now_seen != seen) {
      seen = now_seen;
      since = MonoClock::now();
    } else if (MonoClock::now() - since >= std::chrono::milliseconds(300)) {
      break;
    }
  }
}

}  // namespace

void deliver_to_controller(platform::chan::Sender<ControllerItem>& queue, ControllerItem item, BoundedConn& conn,
                           std::chrono::milliseconds wait) {
  wire::Envelope env = item.event;
  deliver(queue, std::move(item), env, conn, wait);
}

void deliver_to_viewer(platform::chan::Sender<wire::Envelope>& queue, wire::Envelope env, BoundedConn& conn,
                       std::chrono::milliseconds wait) {
  wire::Envelope copy = env;
  deliver(queue, std::move(env), copy, conn, wait);
}

Attachments take_attachments(SessionState& s) {
  Attachments a;
  if (s.controller) a.controller = Attachments::Controller{s.controller->queue, s.controller->conn};
  for (auto& [vid, seat] : s.viewers) a.viewers.push_back(Attachments::Viewer{seat.queue, seat.conn});
  return a;
}

void clear_presence(SessionState& s) {
  if (s.endpoint.empty()) return;
  mark_presence_dirty();
  auto lock = endpoint_info_lock(s.endpoint);
  std::lock_guard g(lock->mu);
  ++lock->stamp;
  auto dir = store::perch::endpoint_dir(s.endpoint);
  (void)store::info_json::set_driven_by(dir, std::nullopt);
  (void)store::info_json::set_controlled(dir, false);
  (void)store::info_json::set_viewer_count(dir, 0);
}

void exit_waiter(ExitStart st) {
  if (st.suppressed) return;
  std::optional<std::int32_t> code;
  std::optional<std::string> wait_failure;
  auto waited = term::pty::wait_child(*st.pty);
  if (st.wait_error)
    wait_failure = "QEL_TEST_EXIT_WAIT_ERR";
  else if (!waited)
    wait_failure = waited.error().to_string();
  else
    code = static_cast<std::int32_t>(waited->code);

  std::optional<HostedSession> row;
  {
    std::lock_guard g(st.table->mu);
    auto it = st.table->rows.find(st.session_id);
    if (it != st.table->rows.end()) {
      row = std::move(it->second);
      st.table->rows.erase(it);
    }
  }
  if (row) {
    auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - row->spawned_at).count();
    proto::oneline::emit("SPAWN_PHASE:" + row->endpoint + " phase=row_removed session=" + std::to_string(st.session_id) +
                         " lived_ms=" + std::to_string(lived < 0 ? 0 : lived));
    term::pty::kill_child(*row->pty);
    settle_output(row->output_reader);
    // Left for the command that started the session: a harness that died at once is
    // told apart from one that runs, with its code and last words.
    if (!row->endpoint.empty()) {
      std::string tail;
      {
        auto g = repair_output_ring(*st.state);
        for (auto it = st.state->ring.rbegin(); it != st.state->ring.rend() && tail.size() < client::session_end::kTailBytes;
             ++it)
          tail.insert(0, it->data);
      }
      if (tail.size() > client::session_end::kTailBytes) tail.erase(0, tail.size() - client::session_end::kTailBytes);
      (void)client::session_end::write(store::perch::endpoint_dir(row->endpoint),
                               {st.session_id, code, static_cast<std::uint64_t>(lived < 0 ? 0 : lived), tail});
    }
    row.reset();
  } else {
    proto::oneline::emit("SPAWN_PHASE:<no-row> phase=row_removed session=" + std::to_string(st.session_id));
  }
  if (wait_failure)
    proto::oneline::emit("EXIT_WAIT_FAILED:" + st.endpoint + " session=" + std::to_string(st.session_id) + ": " +
                         *wait_failure + " — the reap completed; the Exit record names the code ABSENT");

  auto env = wire::envelope_of(wire::msg::ExitEvent{st.session_id, code});
  Attachments att;
  {
    auto g = repair_output_ring(*st.state);
    att = take_attachments(*st.state);
  }
  if (att.controller)
    deliver_to_controller(att.controller->queue, ControllerItem{ControllerItem::Kind::Plain, 0, env},
                          *att.controller->conn);
  for (auto& v : att.viewers) deliver_to_viewer(v.queue, env, *v.conn);
  att = Attachments{};
  {
    auto g = repair_output_ring(*st.state);
    clear_presence(*st.state);
  }
}

}  // namespace qel::daemon::sessionhost
