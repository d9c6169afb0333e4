#include "daemon/sessions/attach.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "daemon/sessions/sessions.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::sessionhost {

using wire::msg::AttachIntent;
using wire::msg::SubscribeOutcome;

namespace {

std::atomic<std::uint64_t> g_stall_count{0};
std::atomic<std::uint64_t> g_stall_last_ms{0};

std::string time_stamp() {
  return "wall_ms=" + std::to_string(platform::clock::now_ms()) + " mono_ms=" + std::to_string(conn::mono_ms());
}

std::string endpoint_or_dash(const SessionState& s) { return s.endpoint.empty() ? "-" : s.endpoint; }

void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

// The next item; none once the channel is closed and empty, or the writer's stop is asked.
// `wake` is the channel's, poked on every item and as it closes, and by the stop.
template <class T>
std::optional<T> next_item(platform::chan::Receiver<T>& rx, platform::chan::Wake& wake, std::stop_token stop) {
  for (;;) {
    std::optional<T> got;
    auto w = rx.recv_until(std::chrono::steady_clock::now(), got);
    if (w == platform::chan::Receiver<T>::Wait::Item) return got;
    if (w == platform::chan::Receiver<T>::Wait::Closed || stop.stop_requested()) return std::nullopt;
    (void)wake.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(24));
  }
}

// The output a new attachment starts with, as events.
std::vector<wire::Envelope> resume_events(SessionState& s, std::uint64_t from_seq) {
  auto r = resume_output(s, from_seq);
  std::vector<wire::Envelope> out;
  for (auto& [seq, data] : r.chunks)
    out.push_back(r.repaint ? wire::msg::output_sync_event(s.session_id, seq, data)
                            : wire::msg::output_event(s.session_id, seq, data));
  return out;
}

void viewer_writer(std::uint64_t session_id, std::shared_ptr<BoundedConn> conn, std::vector<wire::Envelope> initial,
                   platform::chan::Receiver<wire::Envelope> rx, std::shared_ptr<platform::chan::Wake> wake,
                   std::shared_ptr<std::atomic<bool>> evicted, WriterToken token, std::stop_token stop) {
  std::stop_callback woken(stop, [&wake] { wake->poke(); });
  std::string reason = "channel-closed";
  bool failed = false;
  for (auto& e : initial) {
    if (!conn->write(e)) {
      failed = true;
      break;
    }
  }
  if (!failed) {
    for (;;) {
      auto e = next_item(rx, *wake, stop);
      if (!e) {
        if (evicted->load()) (void)conn->write(wire::msg::viewer_evicted_event(session_id));
        break;
      }
      if (!conn->write(*e)) {
        failed = true;
        break;
      }
    }
  }
  if (failed) reason = "write-failed";
  rx.close();
  conn->log_lifecycle("writer-exit", "role=viewer session=" + std::to_string(session_id) + " reason=" + reason);
  token.reset();
}

struct ControllerStart {
  std::uint64_t session_id;
  std::shared_ptr<BoundedConn> conn;
  std::vector<std::pair<std::uint64_t, std::string>> initial;
  bool initial_sync;
  platform::chan::Receiver<ControllerItem> rx;
  std::shared_ptr<std::atomic<std::uint64_t>> cursor;
  std::uint64_t lease_epoch;
  std::shared_ptr<std::atomic<std::uint64_t>> epoch;
  std::shared_ptr<WriteMark> blocked_since;
  std::shared_ptr<Revocation> revoked_by;
  WriterToken token;
  std::shared_ptr<platform::chan::Wake> wake;  // the channel's
};

void controller_writer(ControllerStart st, std::stop_token stop) {
  std::stop_callback woken(stop, [&st] { st.wake->poke(); });
  auto& conn = *st.conn;
  auto end = [&](std::string detail) {
    conn.log_lifecycle("writer-exit", "role=controller session=" + std::to_string(st.session_id) + " reason=" + detail);
  };
  auto write_failed = [&](const platform::IoError& e) {
    auto kind = note_stall_evict(st.session_id, conn.id(), e);
    end("write-failed kind=" + std::string(platform::kind_name(kind)));
  };
  auto finish = [&] {
    st.rx.close();
    st.token.reset();
  };
  for (auto& [seq, chunk] : st.initial) {
    auto ev = st.initial_sync ? wire::msg::output_sync_event(st.session_id, seq, chunk)
                              : wire::msg::output_event(st.session_id, seq, chunk);
    mark_write_start(*st.blocked_since, true);
    auto r = conn.write_if_current(ev, *st.epoch, st.lease_epoch);
    mark_write_start(*st.blocked_since, false);
    if (!r) {
      write_failed(r.error());
      return finish();
    }
    if (*r == BoundedConn::WriteOutcome::Skipped) {
      if (!take_revocation(*st.revoked_by, st.session_id, conn)) end("superseded");
      return finish();
    }
    raise_to(*st.cursor, seq + 1);
  }
  for (;;) {
    auto item = next_item(st.rx, *st.wake, stop);
    if (!item) {
      if (!take_revocation(*st.revoked_by, st.session_id, conn)) end("channel-closed");
      return finish();
    }
    mark_write_start(*st.blocked_since, true);
    auto r = conn.write(item->event);
    mark_write_start(*st.blocked_since, false);
    if (!r) {
      write_failed(r.error());
      return finish();
    }
    if (item->kind == ControllerItem::Kind::Live) {
      std::uint64_t expect = item->seq;
      st.cursor->compare_exchange_strong(expect, item->seq + 1);
    } else if (item->kind == ControllerItem::Kind::Sync) {
      raise_to(*st.cursor, item->seq + 1);
    }
  }
}

// A writer ends with its seat or its connection; the process's crew holds it, and its
// stop wakes the writer's wait for the next item.
template <class F>
bool start_thread(F&& f) {
  return platform::threads::process_crew().start("", std::forward<F>(f)).has_value();
}

}  // namespace

bool any_controller_stalled(Broker& b) {
  auto now = MonoClock::now();
  auto deadline = broker::write_deadline();
  std::vector<std::shared_ptr<SessionState>> states;
  auto& comp = sessions(b);
  {
    std::lock_guard g(comp.table->mu);
    for (auto& [id, row] : comp.table->rows) states.push_back(row.state);
  }
  for (auto& st : states) {
    auto g = repair_output_ring(*st);
    if (g.poisoned()) continue;
    if (st->controller && !st->controller->by && controller_writer_stalled(*st->controller, now, deadline)) return true;
  }
  return false;
}

std::pair<std::uint64_t, std::uint64_t> stall_evicts() { return {g_stall_count.load(), g_stall_last_ms.load()}; }

void record_stall_evict() {
  ++g_stall_count;
  g_stall_last_ms.store(platform::clock::now_ms());
}

void mark_write_start(WriteMark& m, bool start) {
  std::lock_guard g(m.mu);
  m.since = start ? std::optional<MonoInstant>(MonoClock::now()) : std::nullopt;
}

bool take_revocation(Revocation& r, std::uint64_t session_id, BoundedConn& conn) {
  std::optional<std::string> by;
  {
    std::lock_guard g(r.mu);
    by = std::exchange(r.by, std::nullopt);
  }
  if (!by) return false;
  (void)conn.write(wire::msg::displaced_event(session_id, *by));
  conn.log_lifecycle("writer-exit", "role=controller session=" + std::to_string(session_id) +
                                        " reason=lease-revoked taken_by=" + *by);
  return true;
}

platform::IoKind note_stall_evict(std::uint64_t session_id, std::uint64_t conn_id, const platform::IoError& e) {
  if (e.kind != platform::IoKind::TimedOut) return e.kind;
  proto::oneline::emit("BRAIN_SUBSCRIBER_STALL_EVICT:" + std::to_string(session_id) + " conn=" + std::to_string(conn_id) +
                       " " + time_stamp() +
                       " — controller conn write exceeded its bound; physical conn poisoned + retired (writer "
                       "released, EOF cleanup follows)");
  record_stall_evict();
  return e.kind;
}

qel::Result<void, std::string> attach_viewer(SessionState& s, std::shared_ptr<BoundedConn> conn,
                                               std::uint64_t from_seq, std::optional<std::string> by) {
  std::uint64_t vid = s.next_viewer_id++;
  conn->note_trail("viewer session=" + std::to_string(s.session_id) + " endpoint=" + endpoint_or_dash(s) +
                   " vid=" + std::to_string(vid));
  conn->log_lifecycle("viewer-attach", "session=" + std::to_string(s.session_id) + " vid=" + std::to_string(vid) +
                                           " from_seq=" + std::to_string(from_seq));
  std::vector<wire::Envelope> initial;
  initial.push_back(wire::msg::size_event(s.session_id, s.rows, s.cols));
  for (auto& e : resume_events(s, from_seq)) initial.push_back(std::move(e));

  auto [tx, rx] = platform::chan::bounded<wire::Envelope>(kViewerQueue);
  auto wake = std::make_shared<platform::chan::Wake>();
  rx.set_wake(wake);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto token = std::make_shared<int>(0);
  // Held by pointer: a crew's body is copyable, the receiver is not.
  auto held = std::make_shared<platform::chan::Receiver<wire::Envelope>>(std::move(rx));
  bool ok = start_thread([sid = s.session_id, conn, initial = std::move(initial), held, wake, evicted,
                          token](std::stop_token stop) mutable {
    viewer_writer(sid, std::move(conn), std::move(initial), std::move(*held), std::move(wake), std::move(evicted),
                  std::move(token), stop);
  });
  if (!ok) return std::unexpected(std::string("attach failed: the viewer's writer thread could not start"));
  s.viewers.emplace(vid, ViewerSeat{std::move(tx), std::move(conn), std::move(by), std::move(evicted), std::move(token)});
  return {};
}

qel::Result<void, std::string> attach_controller(SessionState& s, std::shared_ptr<BoundedConn> conn,
                                                   std::optional<std::string> by, std::uint64_t from_seq,
                                                   std::uint64_t gen) {
  // Everything that can fail comes first, so a failure leaves the old lease in place.
  auto [tx, rx] = platform::chan::bounded<ControllerItem>(kControllerQueue);
  auto wake = std::make_shared<platform::chan::Wake>();
  rx.set_wake(wake);
  auto resume = resume_output(s, from_seq);
  auto blocked = std::make_shared<WriteMark>();
  auto revoked = std::make_shared<Revocation>();
  auto token = std::make_shared<int>(0);
  std::uint64_t lease_epoch = s.controller_epoch->load() + 1;

  // The writer may only write once the epoch is raised; it waits on this gate.
  auto go = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto released = std::make_shared<int>(0);  // 0 waiting, 1 go
  ControllerStart st{s.session_id, conn,     std::move(resume.chunks), resume.repaint, std::move(rx),
                     s.controller_cursor, lease_epoch, s.controller_epoch, blocked,  revoked,
                     token,        std::move(wake)};
  bool ok = start_thread([st = std::make_shared<ControllerStart>(std::move(st)), go, released](std::stop_token stop) {
    {
      std::unique_lock g(go->first);
      go->second.wait(g, [&] { return *released != 0; });
    }
    controller_writer(std::move(*st), stop);
  });
  auto release = [&](int v) {
    {
      std::lock_guard g(go->first);
      *released = v;
    }
    go->second.notify_all();
  };
  if (!ok) return std::unexpected(std::string("attach failed: the controller's writer thread could not start"));

  std::optional<ControllerLease> old = std::exchange(s.controller, std::nullopt);
  bool had = old.has_value();
  std::uint64_t old_gen = had ? old->gen : 0;
  if (old) {
    old->conn->log_lifecycle("controller-replaced",
                             "session=" + std::to_string(s.session_id) + " new_conn=" + std::to_string(conn->id()));
    old.reset();  // its queue closes, so its writer ends
  }
  conn->note_trail("controller session=" + std::to_string(s.session_id) + " endpoint=" + endpoint_or_dash(s) +
                   " by=" + by.value_or("local"));
  conn->log_lifecycle("controller-attach",
                      "session=" + std::to_string(s.session_id) + " from_seq=" + std::to_string(from_seq));
  s.controller_epoch->store(lease_epoch);
  s.controller = ControllerLease{std::move(tx), std::move(by), MonoClock::now(), std::move(conn), std::move(blocked),
                                 std::move(token), std::move(revoked), gen, from_seq, false};
  release(1);
  mark_driven_by(s);
  drop_controller_authority(s, had, old_gen, true, gen);
  return {};
}

void revoke_controller(SessionState& s, std::string taken_by) {
  if (!s.controller) return;
  auto& lease = *s.controller;
  {
    std::lock_guard g(lease.revoked_by->mu);
    lease.revoked_by->by = taken_by;
  }
  lease.conn->log_lifecycle("controller-revoked",
                            "session=" + std::to_string(s.session_id) + " taken_by=" + taken_by);
}

void mark_driven_by(SessionState& s) {
  if (s.endpoint.empty()) return;
  mark_presence_dirty();
  auto dir = store::perch::endpoint_dir(s.endpoint);
  std::optional<std::string> by = s.controller ? s.controller->by : std::nullopt;
  (void)store::info_json::set_driven_by(dir, by);
  (void)store::info_json::set_controlled(dir, s.controller.has_value());
}

void drop_controller_authority(SessionState& s, bool had_controller, std::uint64_t old_gen, bool new_is_controller,
                               std::uint64_t new_gen) {
  if (had_controller && new_is_controller && old_gen == new_gen) return;
  if (!had_controller && !new_is_controller) return;
  if (!s.hooks || !s.hooks->drop_session_empowerments) return;
  if (auto r = s.hooks->drop_session_empowerments(s.endpoint); !r)
    proto::oneline::emit("ENGINE_ROOM_AUTHORITY_UNDROPPED:" + s.endpoint + ": " + r.error() +
                         " — the empowerments of the controller that just left this seat could not be revoked; "
                         "clear the session's empowerments file by hand");
}

bool controller_writer_stalled(const ControllerLease& lease, MonoInstant now, std::chrono::milliseconds deadline) {
  if (!lease.blocked_since) return false;
  std::optional<MonoInstant> since;
  {
    std::lock_guard g(lease.blocked_since->mu);
    since = lease.blocked_since->since;
  }
  if (!since) return false;
  return now >= *since && now - *since >= deadline;
}

bool evict_stalled_controller(SessionState& s, MonoInstant now, bool drop_only) {
  auto deadline = broker::write_deadline();
  if (!s.controller || !controller_writer_stalled(*s.controller, now, deadline)) return false;
  proto::oneline::emit("BRAIN_SUBSCRIBER_STALL_EVICT:" + std::to_string(s.session_id) +
                       " conn=" + std::to_string(s.controller->conn->id()) + " " + time_stamp() +
                       " — controller writer blocked > " + std::to_string(deadline.count()) +
                       "ms on a suspended/black-holed brain conn; detached, driven_by released");
  record_stall_evict();
  std::uint64_t old_gen = s.controller->gen;
  s.controller.reset();
  if (!drop_only) {
    mark_driven_by(s);
    drop_controller_authority(s, true, old_gen, false, 0);
  }
  return true;
}

void detach_connection(SessionState& s, const BoundedConn& conn) {
  bool was_controller = s.controller && s.controller->conn->id() == conn.id();
  if (was_controller) {
    std::uint64_t old_gen = s.controller->gen;
    s.controller.reset();
    mark_driven_by(s);
    drop_controller_authority(s, true, old_gen, false, 0);
  }
  std::size_t dropped = std::erase_if(s.viewers, [&](const auto& kv) { return kv.second.conn->id() == conn.id(); });
  if (was_controller || dropped > 0) {
    conn.log_lifecycle("session-detach", "session=" + std::to_string(s.session_id) +
                                             " was_controller=" + (was_controller ? "true" : "false") +
                                             " viewers_dropped=" + std::to_string(dropped));
    if (dropped > 0) publish_viewer_count(s);
  }
}

void drop_controller_after_push(SessionState& s, std::uint64_t epoch) {
  auto g = repair_output_ring(s);
  if (s.controller_epoch->load() != epoch || !s.controller) return;
  std::uint64_t old_gen = s.controller->gen;
  s.controller.reset();
  mark_driven_by(s);
  drop_controller_authority(s, true, old_gen, false, 0);
}

namespace {

// What a subscription was given, and the word the decision line logs for it.
struct Verdict {
  SubscribeOutcome outcome = SubscribeOutcome::controller();
  std::string decision;
};

using Conn = std::shared_ptr<BoundedConn>;

qel::Result<std::shared_ptr<SessionState>, std::string> find_state(Broker& b, std::uint64_t session_id) {
  auto& comp = sessions(b);
  std::lock_guard g(comp.table->mu);
  auto it = comp.table->rows.find(session_id);
  if (it == comp.table->rows.end()) return std::unexpected(no_such_session(session_id));
  return it->second.state;
}

// A viewer seat, while the cap leaves one.
qel::Result<Verdict, std::string> seat_viewer(SessionState& s, const Conn& conn,
                                              const wire::msg::SubscribeReq& req) {
  if (s.viewers.size() >= kMaxViewers) return Verdict{SubscribeOutcome::busy_controlled("viewer cap reached"), "busy"};
  QEL_TRY_VOID(attach_viewer(s, conn, req.from_seq, req.by));
  publish_viewer_count(s);
  return Verdict{SubscribeOutcome::viewer(), "viewer"};
}

// The controller seat, against the lease that holds it: a named asker beside an
// unnamed lease (or the reverse) and a stale generation are told apart; a different
// asker takes it only when it asks to take.
qel::Result<Verdict, std::string> seat_controller(SessionState& s, const Conn& conn,
                                                  const wire::msg::SubscribeReq& req) {
  evict_stalled_controller(s, MonoClock::now(), false);
  const bool take = req.intent == AttachIntent::Take;
  auto attach = [&]() -> qel::Result<Verdict, std::string> {
    QEL_TRY_VOID(attach_controller(s, conn, req.by, req.from_seq, req.gen));
    return Verdict{SubscribeOutcome::controller(), "controller"};
  };
  if (!s.controller) return attach();
  auto& lease = *s.controller;
  if (!req.by && lease.by) {
    QEL_TRY_VOID(attach_viewer(s, conn, req.from_seq, std::nullopt));
    publish_viewer_count(s);
    return Verdict{SubscribeOutcome::viewer(), "viewer"};
  }
  if (req.by && !lease.by) return attach();
  if (req.by && lease.by && *req.by != *lease.by) {
    if (!take) return Verdict{SubscribeOutcome::busy_controlled(*lease.by), "busy"};
    revoke_controller(s, *req.by);
    QEL_TRY_VOID(attach());
    return Verdict{SubscribeOutcome::took_control(), "took"};
  }
  if (req.gen == 0 || lease.gen == 0) return attach();
  if (req.gen == lease.gen) {
    if (req.from_seq == lease.from_seq && lease.conn->id() == conn->id())
      return Verdict{SubscribeOutcome::controller(), "idempotent"};
    return attach();
  }
  if (req.gen < lease.gen) return Verdict{SubscribeOutcome::busy_controlled(lease.by.value_or("")), "busy"};
  revoke_controller(s, req.by.value_or(""));
  QEL_TRY_VOID(attach());
  return take ? Verdict{SubscribeOutcome::took_control(), "took"} : Verdict{SubscribeOutcome::controller(), "controller"};
}

}  // namespace

qel::Result<std::uint64_t, std::string> subscribe(Broker& b, ConnState& cs, const wire::msg::SubscribeReq& req) {
  auto& hooks = session_hooks(b);
  std::optional<AdmitTicket> ticket;
  if (req.code && req.code->starts_with("admit:") && hooks.take_admit_ticket)
    ticket = hooks.take_admit_ticket(b, *req.code);
  QEL_TRY(state, find_state(b, req.session_id));

  auto g = repair_output_ring(*state);
  SessionState& s = *state;
  const auto& conn = cs.conn;
  std::optional<std::string> old_by = s.controller ? s.controller->by : std::nullopt;
  std::uint64_t old_gen_logged = s.controller ? s.controller->gen : 0;

  bool engine_room = s.endpoint == kEngineRoomEndpoint;
  std::optional<EngineRoomRefusal> refusal;
  std::optional<EngineRoomAdmission> admission;
  if (engine_room && hooks.engine_room_gate) {
    auto checked = hooks.engine_room_gate(s, req, ticket, *conn);
    if (auto* r = std::get_if<EngineRoomRefusal>(&checked)) refusal = std::move(*r);
    else admission = std::get<EngineRoomAdmission>(std::move(checked));
  }
  Verdict v;
  if (refusal) {
    v = Verdict{SubscribeOutcome::busy_controlled(refusal->by), refusal->label};
  } else {
    QEL_TRY(seated, req.intent == AttachIntent::Viewer ? seat_viewer(s, conn, req) : seat_controller(s, conn, req));
    v = std::move(seated);
  }
  std::optional<std::string> note;
  using K = SubscribeOutcome::Kind;
  bool leased = v.outcome.kind == K::Controller || v.outcome.kind == K::TookControl;
  if (leased && s.controller && s.controller->conn->id() == conn->id()) s.controller->seal_ceremony = req.seal_ceremony;
  if (leased && admission && admission->path != EngineRoomAdmission::Path::CurrentLease && hooks.engine_room_startup)
    note = hooks.engine_room_startup(b, s, *admission);

  proto::oneline::emit("SUBSCRIBE_DECISION: session=" + std::to_string(s.session_id) + " endpoint=" +
                       endpoint_or_dash(s) + " by=" + req.by.value_or("local") + " conn=" + std::to_string(conn->id()) +
                       " intent=" + std::string(intent_text(req.intent)) +
                       " old_by=" + old_by.value_or("-") +
                       " old_gen=" + std::to_string(old_gen_logged) + " req_gen=" + std::to_string(req.gen) +
                       " decision=" + v.decision);
  std::uint64_t sid = s.session_id;
  g.unlock();
  (void)conn->write(wire::msg::subscribed_reply(sid, v.outcome, std::move(note)));
  return sid;
}

void unsubscribe(Broker& b, ConnState& cs, const wire::msg::UnsubscribeReq& req) {
  std::shared_ptr<SessionState> state;
  {
    auto& comp = sessions(b);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(req.session_id);
    if (it != comp.table->rows.end()) state = it->second.state;
  }
  if (!state) {
    proto::oneline::emit("DBG unsubscribe: no session " + std::to_string(req.session_id));
    return;
  }
  {
    auto g = repair_output_ring(*state);
    SessionState& s = *state;
    if (s.controller && req.gen && *req.gen != s.controller->gen) {
      auto id = cs.conn->id();
      std::size_t n = std::erase_if(s.viewers, [&](const auto& kv) { return kv.second.conn->id() == id; });
      if (n > 0) publish_viewer_count(s);
    } else {
      detach_connection(s, *cs.conn);
    }
  }
  if (auto& hook = session_hooks(b).cancel_seal_ceremonies) hook(b, cs);
}

}  // namespace qel::daemon::sessionhost
