#include "daemon/sessions/pty_gate.hpp"

#include <cstdlib>
#include <thread>

#include "daemon/sessions/attach.hpp"
#include "daemon/sessions/session_exit.hpp"
#include "platform/decimal.hpp"
#include "platform/watch_hub.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/proctree.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::daemon::sessionhost {

namespace proc = platform::proc;
namespace settings = platform::settings;

namespace {

std::string pid_debug(std::optional<std::uint32_t> pid) {
  return pid ? "Some(" + std::to_string(*pid) + ")" : std::string("None");
}

std::uint64_t ms_since(MonoInstant t) {
  auto d = MonoClock::now() - t;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Removes the claim when the start ends, unless another start has taken it over.
struct ClaimGuard {
  SessionsComponent* comp;
  std::string endpoint;
  std::uint64_t gen;
  ClaimGuard(SessionsComponent* c, std::string ep, std::uint64_t g) : comp(c), endpoint(std::move(ep)), gen(g) {}
  ClaimGuard(const ClaimGuard&) = delete;
  ~ClaimGuard() {
    std::lock_guard g(comp->claims_mu);
    auto it = comp->claims.find(endpoint);
    if (it != comp->claims.end() && it->second.gen == gen) comp->claims.erase(it);
  }
};

struct SessionSink final : term::OutputSink {
  std::shared_ptr<SessionState> state;
  explicit SessionSink(std::shared_ptr<SessionState> s) : state(std::move(s)) {}
  void deliver(std::string_view bytes) override {
    PushResult r;
    {
      auto g = repair_output_ring(*state);
      r = push_output(*state, bytes);
    }
    if (r.drop_controller) drop_controller_after_push(*state, r.epoch);
  }
};

struct SessionCursor final : term::CursorSource {
  std::shared_ptr<SessionState> state;
  explicit SessionCursor(std::shared_ptr<SessionState> s) : state(std::move(s)) {}
  std::pair<std::uint16_t, std::uint16_t> cursor_position() override {
    auto [r, c] = sessionhost::cursor_position(*state);
    auto clip = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); };
    return {clip(r), clip(c)};
  }
};

struct LiveRow {
  std::uint64_t id;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> created;
  std::uint64_t age_ms;
  bool adapter;
};

// Ends a half-built session's child so that it neither lingers nor stays unreaped.
void discard_child(term::PtySurface& pty) {
  term::pty::kill_child(pty);
  (void)term::pty::wait_child(pty);
}

}  // namespace

std::size_t input_queue_depth() {
  return static_cast<std::size_t>(settings::decimal(settings::Key::InputQueueDepth));
}

void log_spawn_phase(const SpawnLogContext& ctx, SpawnPhase phase, std::string_view detail) {
  std::string line = "SPAWN_PHASE:" + ctx.endpoint + " phase=" + std::string(spawn_phase_text(phase)) +
                     " t_ms=" + std::to_string(ms_since(ctx.started));
  if (!detail.empty()) line += " " + std::string(detail);
  proto::oneline::emit(line);
  if (ctx.claim_gen && ctx.comp) {
    std::lock_guard g(ctx.comp->claims_mu);
    auto it = ctx.comp->claims.find(ctx.endpoint);
    if (it != ctx.comp->claims.end() && it->second.gen == *ctx.claim_gen) {
      it->second.phase = phase;
      it->second.phase_since = MonoClock::now();
    }
  }
}

std::pair<std::uint32_t, std::uint32_t> cursor_position(SessionState& s) {
  auto g = repair_output_ring(s);
  auto [r, c] = s.screen->cursor();
  return {static_cast<std::uint32_t>(r) + 1, static_cast<std::uint32_t>(c) + 1};
}

std::shared_ptr<TranslationHandle> start_translation(Broker& b, const std::vector<std::string>& argv,
                                                     const std::string& endpoint, std::shared_ptr<InputQueue> input,
                                                     std::shared_ptr<std::atomic<std::uint32_t>> respawns,
                                                     std::shared_ptr<SessionState> state) {
  auto& hook = session_hooks(b).start_translation;
  if (!hook) {
    proto::oneline::emit("TRANSLATION_SPAWN_FAILED:" + endpoint +
                         ": no translation host in this broker — no idle PTY delivery; inbound spools "
                         "(declare/repair the binary)");
    return nullptr;
  }
  return hook(argv, endpoint, std::move(input), std::move(respawns), std::move(state));
}

namespace {

using SpawnResult = qel::Result<std::optional<std::uint64_t>, std::string>;
// What a step that may end the start early gives: nothing to go on with, or the answer.
using Ended = std::optional<SpawnResult>;

// One start of a hosted session: the request, and what is built as it goes.
struct Bringup {
  Broker& b;
  const wire::msg::SpawnReq& req;
  ConnState& cs;
  bool fresh;
  SessionsComponent& comp;
  SpawnLogContext ctx;
  std::optional<ClaimGuard> claim;
  std::shared_ptr<term::PtySurface> pty;
  std::uint64_t id = 0;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> created;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<SessionState> state;
  std::optional<term::ReaderHandle> reader;
  std::shared_ptr<std::atomic<std::uint32_t>> respawns;
  std::shared_ptr<TranslationHandle> translation;

  Bringup(Broker& broker, const wire::msg::SpawnReq& r, ConnState& c, bool f)
      : b(broker), req(r), cs(c), fresh(f), comp(sessions(broker)),
        ctx{r.endpoint, MonoClock::now(), std::nullopt, &comp} {}
};

enum class ClaimOutcome { Claimed, AlreadyLive, InFlight };
struct ClaimLook {
  ClaimOutcome outcome;
  LiveRow live{};
  std::uint64_t gen = 0;
};

// Under the table and claim locks: the live row hosting the endpoint, a start already
// under way, or a new claim (taking over one wedged past its phase's ceiling).
ClaimLook look_up_claim(Bringup& u) {
  auto& comp = u.comp;
  const auto& req = u.req;
  ClaimLook look{ClaimOutcome::Claimed};
  std::lock_guard tg(comp.table->mu);
  std::lock_guard cg(comp.claims_mu);
  const HostedSession* row = nullptr;
  std::uint64_t row_id = 0;
  for (auto& [id, r] : comp.table->rows)
    if (r.endpoint == req.endpoint) {
      row = &r;
      row_id = id;
      break;
    }
  if (row) {
    look.outcome = ClaimOutcome::AlreadyLive;
    look.live = LiveRow{row_id, row->pid(), row->root_created, ms_since(row->spawned_at), !row->adapter.empty()};
    return look;
  }
  auto it = comp.claims.find(req.endpoint);
  bool wedged = false;
  std::chrono::seconds ceiling = kPhaseCeiling;
  std::uint64_t held_ms = 0;
  if (it != comp.claims.end()) {
    ceiling = it->second.phase == SpawnPhase::PtyCreating ? kPtyCreatingCeiling : kPhaseCeiling;
    held_ms = ms_since(it->second.phase_since);
    wedged = std::chrono::duration_cast<std::chrono::seconds>(MonoClock::now() - it->second.phase_since) >= ceiling;
  }
  if (it != comp.claims.end() && !wedged) {
    look.outcome = ClaimOutcome::InFlight;
    return look;
  }
  if (it != comp.claims.end())
    proto::oneline::emit("SPAWN_WEDGE_TAKEOVER:" + req.endpoint + ": claim gen " + std::to_string(it->second.gen) +
                         " wedged in phase " + std::string(spawn_phase_text(it->second.phase)) + " for " +
                         std::to_string(held_ms) + "ms (ceiling " +
                         std::to_string(std::chrono::milliseconds(ceiling).count()) +
                         "ms) — taking over");
  look.gen = ++comp.claim_gen;
  comp.claims[req.endpoint] = SpawnClaim{SpawnPhase::GateClaimed, MonoClock::now(), look.gen};
  return look;
}

// A live row whose client tree still runs answers the request: a typed conflict when a
// fresh session was asked for, else the existing session.
Ended answer_live(Bringup& u, const LiveRow& live) {
  const auto& req = u.req;
  if (client::broker::client_tree_dead(live.pid, live.adapter, live.age_ms)) return std::nullopt;
  if (u.fresh) {
    proto::oneline::emit("SPAWN_FRESH_CONFLICT:" + req.endpoint + ": endpoint already has a live session " +
                         std::to_string(live.id) + " — no session created");
    (void)u.cs.conn->write(wire::envelope_of(wire::msg::SpawnConflict{req.endpoint, live.id}));
    return SpawnResult(std::optional<std::uint64_t>{});
  }
  proto::oneline::emit("SPAWN_DEDUP:" + req.endpoint + ": endpoint already has a live session " +
                       std::to_string(live.id) +
                       " — answered with it, no session started");
  (void)u.cs.conn->write(wire::envelope_of(wire::msg::Spawned{live.id, live.pid}));
  return SpawnResult(std::optional<std::uint64_t>{live.id});
}

// Waits up to 5 s for the exit waiter to remove the dead row, then removes it itself.
void await_detabled(Bringup& u, const LiveRow& live) {
  auto& comp = u.comp;
  auto deadline = MonoClock::now() + std::chrono::seconds(5);
  for (;;) {
    std::optional<HostedSession> removed;
    {
      std::lock_guard tg(comp.table->mu);
      auto it = comp.table->rows.find(live.id);
      if (it == comp.table->rows.end()) return;
      if (MonoClock::now() >= deadline) {
        removed = std::move(it->second);
        comp.table->rows.erase(it);
      }
    }
    if (removed) {
      {
        auto g = repair_output_ring(*removed->state);
        clear_presence(*removed->state);
      }
      proto::oneline::emit("SPAWN_ZOMBIE_FORCE_DETABLE:" + u.req.endpoint +
                           ": exit-waiter never reaped dead session " + std::to_string(live.id) +
                           " — de-tabled directly");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A live row whose client tree is dead is reaped before starting again; its root is
// killed only when its identity is proven, and the reap is declined otherwise.
qel::Result<void, std::string> reap_dead(Bringup& u, const LiveRow& live) {
  const auto& req = u.req;
  auto decline = [&](std::string reason) -> std::string {
    proto::oneline::emit("SPAWN_ZOMBIE_REAP_DECLINE:" + req.endpoint + ": session " + std::to_string(live.id) +
                         " pid=" + pid_debug(live.pid) + " reason=" + reason + " — no kill or forced de-table");
    return "SPAWN_ZOMBIE_REAP_DECLINE:" + req.endpoint + ": session " + std::to_string(live.id) + ": " + reason;
  };
  if (!live.pid || *live.pid == 0) return std::unexpected(decline("pid-unknown"));
  std::uint32_t p = *live.pid;
  auto presence = proc::in_snapshot(p);
  bool gone = presence == proc::Presence::Absent || (presence == proc::Presence::NoSnapshot && !proc::can_open(p));
  bool log_reap = true;
  if (!gone) {
    auto observed = proc::creation_time(p);
    if (!live.created || !observed) return std::unexpected(decline("identity-unproven"));
    if (*observed == *live.created) {
      platform::proctree::kill_tree(p);
    } else {
      proto::oneline::emit("SPAWN_ZOMBIE_REAP_RECYCLED:" + req.endpoint + ": session " + std::to_string(live.id) +
                           " pid=" + pid_debug(live.pid) + " recorded_birth=" + std::to_string(*live.created) +
                           " observed_birth=" + std::to_string(*observed) +
                           " — remembered root gone; no signal, clearing stale session");
      log_reap = false;
    }
  }
  if (log_reap)
    proto::oneline::emit("SPAWN_ZOMBIE_REAP:" + req.endpoint + ": claimed session " + std::to_string(live.id) +
                         " has a dead client tree — reaping it before a new one starts");
  await_detabled(u, live);
  return {};
}

// The endpoint's start claim, taken once no other start is under way; a live row
// answers instead, and a dead one is reaped first. An unnamed endpoint claims nothing.
Ended claim_endpoint(Bringup& u) {
  if (u.req.endpoint.empty()) return std::nullopt;
  for (;;) {
    auto look = look_up_claim(u);
    if (look.outcome == ClaimOutcome::InFlight) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (look.outcome == ClaimOutcome::Claimed) {
      u.claim.emplace(&u.comp, u.req.endpoint, look.gen);
      u.ctx.claim_gen = look.gen;
      log_spawn_phase(u.ctx, SpawnPhase::GateClaimed);
      return std::nullopt;
    }
    if (auto answer = answer_live(u, look.live)) return answer;
    if (auto r = reap_dead(u, look.live); !r) return SpawnResult(std::unexpected(r.error()));
  }
}

// The child on its PTY, and the queue its input goes through.
qel::Result<void, std::string> open_pty(Bringup& u) {
  const auto& req = u.req;
  log_spawn_phase(u.ctx, SpawnPhase::PtyCreating, "program=" + req.program);
  auto surface = term::pty::spawn_surface(req.program, req.args, req.rows, req.cols, req.cwd, req.env);
  if (!surface) {
    auto text = surface.error().to_string();
    log_spawn_phase(u.ctx, SpawnPhase::PtyFailed, "err=" + text);
    return std::unexpected("spawn failed: " + text);
  }
  u.pty = std::move(*surface);
  u.id = u.comp.next_session_id++;
  u.pid = u.pty->pid;
  u.created = u.pid ? proc::creation_time(*u.pid) : std::nullopt;
  log_spawn_phase(u.ctx, SpawnPhase::PtyCreated, "pid=" + pid_debug(u.pid));

  auto [tx, rx] = platform::chan::bounded<std::string>(input_queue_depth());
  u.input = std::make_shared<InputQueue>();
  u.input->sender = std::move(tx);
  u.input->drain = std::make_shared<InputDrain>();
  u.input->drain->rx = std::move(rx);
  u.input->drain->pty = u.pty;
  u.input->endpoint = req.endpoint;
  u.input->pty = u.pty;
  log_spawn_phase(u.ctx, SpawnPhase::InputWriter);
  return {};
}

// The session's screen and log, with the requesting connection as its controller.
qel::Result<void, std::string> open_state(Bringup& u) {
  u.state = std::make_shared<SessionState>(u.id, u.req.endpoint, u.req.rows, u.req.cols, u.comp.ring_capacity);
  u.state->hooks = u.comp.hooks;
  {
    auto g = repair_output_ring(*u.state);
    if (auto r = attach_controller(*u.state, u.cs.conn, std::nullopt, 0, 0); !r) {
      clear_presence(*u.state);
      g.unlock();
      discard_child(*u.pty);
      return std::unexpected(r.error());
    }
  }
  log_spawn_phase(u.ctx, SpawnPhase::LogReady);
  return {};
}

// The reader that drains the PTY's output into the session.
qel::Result<void, std::string> arm_drain(Bringup& u) {
  auto reader = term::reader::start_reader(*u.pty, std::make_shared<SessionSink>(u.state),
                                           std::make_shared<SessionCursor>(u.state));
  if (!reader) {
    {
      // The lease goes with the half-built session, and so do the presence fields it wrote.
      auto g = repair_output_ring(*u.state);
      u.state->controller.reset();
      clear_presence(*u.state);
    }
    discard_child(*u.pty);
    return std::unexpected("drain failed: " + reader.error().to_string());
  }
  u.reader = std::move(*reader);
  log_spawn_phase(u.ctx, SpawnPhase::DrainArmed);
  return {};
}

// The row is published before the exit waiter starts, so an early exit always finds
// the row it must remove.
void publish_row(Bringup& u) {
  const auto& req = u.req;
  {
    std::lock_guard tg(u.comp.table->mu);
    HostedSession row;
    row.root_created = u.created;
    row.endpoint = req.endpoint;
    row.adapter = req.adapter;
    row.translation_argv = req.translation_binary;
    row.install_dir = req.install_dir;
    row.spawned_at = MonoClock::now();
    row.pty = u.pty;
    row.input = u.input;
    row.output_reader = *u.reader;
    row.state = u.state;
    row.translation_respawns = u.respawns;
    row.translation = u.translation;
    u.comp.table->rows.insert_or_assign(u.id, std::move(row));
  }
  // The attachment observer sleeps while no endpoint is hosted; this one wakes it.
  if (!req.endpoint.empty()) mark_presence_dirty();
  {
    std::lock_guard bg(u.comp.bringup_mu);
    u.comp.bringing_up.erase(req.endpoint);
  }
  log_spawn_phase(u.ctx, SpawnPhase::RowInserted, "session=" + std::to_string(u.id));
}

// One watcher thread serves every session until its child ends; only then does the
// exit work get a thread of its own.
qel::Result<void, std::string> arm_exit_waiter(Bringup& u) {
  ExitStart start{u.req.endpoint, u.pty, u.comp.table, u.id, u.state,
                  settings::on(settings::Key::TestExitWaiterSuppressed), settings::on(settings::Key::TestExitWaitErr)};
  auto child = u.pty->child;
  if (!platform::watch_hub::on_exit(*child, [start = std::move(start)]() mutable { exit_waiter(std::move(start)); })) {
    {
      std::lock_guard tg(u.comp.table->mu);
      u.comp.table->rows.erase(u.id);
    }
    {
      auto g = repair_output_ring(*u.state);
      u.state->controller.reset();
      clear_presence(*u.state);
    }
    discard_child(*u.pty);
    return std::unexpected(std::string("spawn failed: the exit waiter thread could not start"));
  }
  log_spawn_phase(u.ctx, SpawnPhase::WaiterArmed);
  return {};
}

}  // namespace

SpawnResult spawn_hosted(Broker& b, const wire::msg::SpawnReq& req, ConnState& cs, bool fresh) {
  Bringup u(b, req, cs, fresh);
  log_spawn_phase(u.ctx, SpawnPhase::Received, fresh ? "fresh=true" : "fresh=false");
  if (auto answer = claim_endpoint(u)) return std::move(*answer);
  QEL_TRY_VOID(open_pty(u));
  QEL_TRY_VOID(open_state(u));
  QEL_TRY_VOID(arm_drain(u));
  u.respawns = std::make_shared<std::atomic<std::uint32_t>>(0);
  if (req.translation_binary)
    u.translation = start_translation(b, *req.translation_binary, req.endpoint, u.input, u.respawns, u.state);
  log_spawn_phase(u.ctx, SpawnPhase::TranslationReady);
  publish_row(u);
  QEL_TRY_VOID(arm_exit_waiter(u));
  (void)cs.conn->write(wire::envelope_of(wire::msg::Spawned{u.id, u.pid}));
  return std::optional<std::uint64_t>{u.id};
}

}  // namespace qel::daemon::sessionhost
