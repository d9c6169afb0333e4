#include "daemon/sessions/register_session_handlers.hpp"

#include <algorithm>

#include "daemon/sessions/adapter_apply.hpp"
#include "daemon/sessions/attach.hpp"
#include "daemon/sessions/pty_gate.hpp"
#include "daemon/sessions/resize.hpp"
#include "daemon/sessions/sessions.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/proctree.hpp"
#include "platform/settings.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::daemon::sessionhost {

void handle_spawn(Broker& b, const wire::msg::SpawnReq& req, ConnState& cs, bool fresh) {
  auto r = spawn_hosted(b, req, cs, fresh);
  if (!r) return broker::send_error(*cs.conn, r.error());
  if (*r) cs.attached_sessions.push_back(**r);
}

void handle_kill(Broker& b, const wire::msg::KillReq& req, ConnState& cs) {
  auto& comp = sessions(b);
  std::unique_lock g(comp.table->mu);
  auto it = comp.table->rows.find(req.session_id);
  if (it == comp.table->rows.end()) {
    g.unlock();
    return broker::send_error(*cs.conn, no_such_session(req.session_id));
  }
  term::pty::kill_child(*it->second.pty);
}

void handle_teardown(Broker& b, const wire::msg::TeardownReq& req, ConnState&) {
  std::optional<std::string> endpoint = req.endpoint;
  if (endpoint && endpoint->empty()) endpoint.reset();
  if (!req.session_id && !endpoint) return;
  std::shared_ptr<term::PtySurface> pty;
  std::optional<std::uint64_t> created;
  {
    auto& comp = sessions(b);
    std::lock_guard g(comp.table->mu);
    for (auto& [id, row] : comp.table->rows) {
      bool hit = (req.session_id && id == *req.session_id) || (endpoint && row.endpoint == *endpoint);
      if (hit) {
        pty = row.pty;
        created = row.root_created;
        break;
      }
    }
  }
  if (!pty) return;
  // The tree is signalled by pid only while the root is provably the process that was
  // started: after a reap the pid may belong to someone else.
  if (pty->pid && created && platform::proc::creation_time(*pty->pid) == created) {
    platform::proctree::kill_tree(*pty->pid);
  }
  term::pty::kill_child(*pty);
}

void handle_sessions(Broker& b, const wire::msg::SessionsReq&, ConnState& cs) {
  struct Entry {
    std::string endpoint, adapter;
    std::uint64_t id = 0;
    std::shared_ptr<SessionState> state;
    std::optional<std::uint32_t> pid;
    std::uint64_t age_ms = 0;
    std::uint64_t stamp = 0, next_seq = 0;
    bool controlled = false;
    std::optional<std::string> by;
    std::size_t viewers = 0;
  };
  std::vector<Entry> entries;
  auto& comp = sessions(b);
  {
    std::lock_guard g(comp.table->mu);
    auto now = MonoClock::now();
    for (auto& [id, row] : comp.table->rows) {
      Entry e;
      e.endpoint = row.endpoint;
      e.adapter = row.adapter;
      e.id = id;
      e.state = row.state;
      e.pid = row.pid();
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - row.spawned_at).count();
      e.age_ms = age < 0 ? 0 : static_cast<std::uint64_t>(age);
      entries.push_back(std::move(e));
    }
  }
  for (auto& e : entries) {
    auto g = repair_output_ring(*e.state);
    auto& s = *e.state;
    if (s.controller && s.controller->writer_ended())
      s.controller.reset();
    else
      evict_stalled_controller(s, MonoClock::now(), true);
    e.stamp = endpoint_info_lock(e.endpoint)->stamp.load();
    e.next_seq = s.next_seq;
    e.controlled = s.controller.has_value();
    e.by = s.controller ? s.controller->by : std::nullopt;
    e.viewers = s.viewers.size();
  }
  for (auto& e : entries) {
    if (e.endpoint.empty()) continue;
    auto lock = endpoint_info_lock(e.endpoint);
    std::lock_guard g(lock->mu);
    if (lock->stamp.load() != e.stamp) {
      proto::oneline::emit("STAMP_STALE_SKIP:" + e.endpoint +
                           ": pre-reap sessions snapshot refused (stamp gen advanced)");
      continue;
    }
    auto dir = store::perch::endpoint_dir(e.endpoint);
    auto info = store::info_json::read(dir);
    if (!info) continue;
    if (info->driven_by != e.by || info->controlled != e.controlled) {
      mark_presence_dirty();
      (void)store::info_json::set_driven_by(dir, e.by);
      (void)store::info_json::set_controlled(dir, e.controlled);
      if (!e.controlled) {
        if (auto& hook = session_hooks(b).drop_session_empowerments) {
          if (auto r = hook(e.endpoint); !r)
            proto::oneline::emit("ENGINE_ROOM_AUTHORITY_UNDROPPED:" + e.endpoint + ": " + r.error());
        }
      }
    }
    if (info->viewer_count.value_or(0) != e.viewers) {
      mark_presence_dirty();
      (void)store::info_json::set_viewer_count(dir, static_cast<std::uint32_t>(e.viewers));
    }
  }
  wire::msg::SessionsReply reply;
  for (auto& e : entries)
    reply.sessions.push_back(wire::msg::SessionInfo{e.id, e.endpoint, e.next_seq, e.by, e.pid, e.adapter, e.age_ms});
  {
    auto now = MonoClock::now();
    std::lock_guard g(comp.bringup_mu);
    for (auto& [ep, deadline] : comp.bringing_up)
      if (deadline > now) reply.bringing_up.push_back(ep);
  }
  {
    // A start under way has a process before its row: it is a session a stop would kill.
    std::lock_guard g(comp.claims_mu);
    for (const auto& [ep, claim] : comp.claims) {
      const bool listed =
          std::any_of(reply.sessions.begin(), reply.sessions.end(), [&](const auto& s) { return s.endpoint == ep; }) ||
          std::find(reply.bringing_up.begin(), reply.bringing_up.end(), ep) != reply.bringing_up.end();
      if (!listed) reply.bringing_up.push_back(ep);
    }
  }
  (void)cs.conn->write(wire::envelope_of(reply));
}

void detach_on_close(Broker& b, ConnState& cs) {
  std::vector<std::shared_ptr<SessionState>> states;
  {
    auto& comp = sessions(b);
    std::lock_guard g(comp.table->mu);
    for (auto id : cs.attached_sessions) {
      auto it = comp.table->rows.find(id);
      if (it != comp.table->rows.end()) states.push_back(it->second.state);
    }
  }
  for (auto& st : states) {
    auto g = repair_output_ring(*st);
    detach_connection(*st, *cs.conn);
  }
}

void register_session_handlers(Broker& b, std::uint64_t ring_capacity) {
  sessions(b).ring_capacity = ring_capacity;
  using namespace wire::msg;
  b.on<SpawnReq>([](Broker& b, const SpawnReq& r, ConnState& cs) { handle_spawn(b, r, cs, false); });
  b.on<SpawnFreshReq>([](Broker& b, const SpawnReq& r, ConnState& cs) { handle_spawn(b, r, cs, true); },
                      {.withheld = [] { return platform::settings::on(platform::settings::Key::TestSpawnFreshUnsupported); }});
  b.on<KillReq>(handle_kill);
  b.on<SessionsReq>(handle_sessions);
  b.on<TeardownReq>(handle_teardown);
  b.on<SubscribeReq>([](Broker& b, const SubscribeReq& r, ConnState& cs) {
    auto id = subscribe(b, cs, r);
    if (!id) return broker::send_error(*cs.conn, id.error());
    cs.attached_sessions.push_back(*id);
  });
  b.on<UnsubscribeReq>([](Broker& b, const UnsubscribeReq& r, ConnState& cs) { unsubscribe(b, cs, r); });
  b.on<ResizeReq>(handle_resize);
  register_adapter_apply_handler(b);
  b.on_tail(detach_on_close);
}

}  // namespace qel::daemon::sessionhost
