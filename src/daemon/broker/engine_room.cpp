#include "daemon/broker/engine_room.hpp"

#include <algorithm>
#include <thread>
#include <variant>

#include "client/harness_launch.hpp"
#include "client/notif/notif_post.hpp"
#include "client/shell/shell_consent.hpp"
#include "crypto/random.hpp"
#include "daemon/broker/seal_ceremony.hpp"
#include "daemon/node/service_boot.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "platform/clock.hpp"
#include "platform/host.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/access/access.hpp"
#include "store/trust/empowerments.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"

namespace qel::daemon {

namespace {

using proto::oneline::emit;
using namespace std::chrono_literals;

std::string str(std::uint64_t v) { return std::to_string(v); }

std::uint64_t whole_seconds_up(std::uint64_t ms) { return ms / 1000 + (ms % 1000 != 0 ? 1 : 0); }
std::uint64_t window_secs(std::chrono::milliseconds w) {
  return whole_seconds_up(static_cast<std::uint64_t>(std::max<std::int64_t>(w.count(), 0)));
}

// The options the handlers were registered with, one set per broker, and the launch
// and briefing threads, joined as the broker goes.
struct EngineRoomSettings : BrokerComponent {
  EngineRoomOptions options;
  platform::threads::Crew crew;
};

}  // namespace

namespace engine_room {

GateRefusal refuse(std::string message, std::string_view cls) {
  emit("ENGINE_ROOM_BRINGUP_REFUSED: " + std::string(cls) + " \xE2\x80\x94 " + message);
  return GateRefusal{std::move(message), cls};
}

namespace {

enum class Judged : std::uint8_t { None, Right, Wrong };

struct Judgement {
  Judged outcome = Judged::None;
  CodeRole role = CodeRole::Member;
};

Judgement judge(const std::optional<std::string>& code, std::string_view home_subnet) {
  if (!code) return {};
  auto subnets = store::subnet::load_store();
  const auto* rec = store::subnet::find_record(subnets, home_subnet);
  if (!rec) return {Judged::Wrong};
  const std::uint64_t now = net::ntp::ceremony_now();
  if (auto s = rec->seed(); s && net::totp::verify_code(*s, *code, now)) return {Judged::Right, CodeRole::Member};
  if (auto a = rec->admin_seed(); a && net::totp::verify_code(*a, *code, now)) return {Judged::Right, CodeRole::Admin};
  return {Judged::Wrong};
}

std::mutex& gate_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

qel::Result<CodeRole, GateRefusal> check_bringup_code(const std::optional<std::string>& code) {
  auto record = store::engine_room::load();
  if (!record)
    return std::unexpected(refuse("this node has no engine room, so there are no controls to take. The engine-room "
                                  "ceremony is the only thing that creates one.",
                                  "engine-room-unprovisioned"));
  bool registered = false;
  for (const auto& a : runtime::adapters::load_all_adapters(store::perch::adapters_dir()))
    if (a.record.name == record->adapter) registered = true;
  if (!registered)
    return std::unexpected(
        refuse("the engine room's bound harness adapter (" + record->adapter +
                   ") is not registered here, so it cannot host its own mind \xE2\x80\x94 re-run the engine-room "
                   "ceremony or re-add that adapter. No attempt was counted against the code limit.",
               "engine-room-no-adapter"));

  // Two attempts at once would otherwise both read the same count and lose one miss.
  std::unique_lock g(gate_lock());
  auto ledger = store::engine_room::load_gate();
  const auto judged = judge(code, record->home_subnet);
  const std::uint64_t now = platform::clock::now_ms();
  const auto attempt = judged.outcome == Judged::Right   ? store::GateAttempt::ValidCode
                       : judged.outcome == Judged::Wrong ? store::GateAttempt::WrongCode
                                                         : store::GateAttempt::NoCode;
  const auto decision = store::engine_room::gate_decision(ledger, now, attempt);
  const std::string& subnet = record->home_subnet;
  if (std::holds_alternative<store::gate::NeedCode>(decision))
    return std::unexpected(refuse("bringing the engine room up needs a current member or admin code for subnet " +
                                      subnet +
                                      " (`qel rc engine-room`, which will ask for one) \xE2\x80\x94 none was "
                                      "presented. No attempt was counted against the code limit.",
                                  "engine-room-no-code"));
  store::GateLedger next = ledger;
  if (std::holds_alternative<store::gate::Admit>(decision)) next = {};
  else if (auto* f = std::get_if<store::gate::RecordFailure>(&decision)) next = {f->failures, now};
  if (auto w = store::engine_room::save_gate(next); !w) {
    emit("ENGINE_ROOM_GATE_LEDGER_UNWRITABLE: " + w.error() +
         " \xE2\x80\x94 refusing bring-up rather than serving an unbounded guess surface");
    return std::unexpected(refuse("the bring-up attempt ledger could not be written, and a limit that cannot be "
                                  "recorded is not a limit \xE2\x80\x94 nothing was attached.",
                                  "engine-room-ledger-unwritable"));
  }
  g.unlock();

  if (auto* w = std::get_if<store::gate::Wait>(&decision))
    return std::unexpected(refuse("too many wrong bring-up codes \xE2\x80\x94 try again in " +
                                      str(whole_seconds_up(w->remaining_ms)) +
                                      "s. This attempt was not counted against the limit.",
                                  "engine-room-throttled"));
  if (auto* f = std::get_if<store::gate::RecordFailure>(&decision)) {
    if (f->alarm) raise_guess_alert(subnet, f->failures);
    return std::unexpected(refuse("bringing the engine room up needs a current member or admin code for subnet " +
                                      subnet + " (`qel rc engine-room --code <CODE>`); that was not one (attempt " +
                                      str(f->failures) + "). Running elevated is not an alternative.",
                                  "engine-room-code-refused"));
  }
  return judged.role;
}

namespace {

std::string bringup_alert_text(std::uint32_t count) {
  return str(count) +
         " wrong bring-up codes have been presented at this node's engine room. If that was not you, an agent on "
         "this machine is guessing at your controls.";
}
std::string seal_alert_text(std::uint32_t count) {
  return str(count) +
         " wrong seal-ceremony codes have been presented at this node. If that was not you, an agent on this machine "
         "is trying to mint a wax seal in your name.";
}

}  // namespace

const GuessAlert bringup_alert{bringup_alert_text, "ENGINE_ROOM_BRINGUP_BRUTE_FORCE",
                               "ENGINE_ROOM_BRINGUP_ALERT_UNRAISED"};
const GuessAlert seal_alert{seal_alert_text, "SEAL_CEREMONY_BRUTE_FORCE", "SEAL_CEREMONY_ALERT_UNRAISED"};

void raise_alert(const GuessAlert& member, std::string_view subnet, std::uint32_t count) {
  std::string alert = member.text(count);
  emit(std::string(member.log_tag) + ":" + std::string(subnet) + ": " + alert);
  auto post = [failure = std::string(member.failure_tag), subnet = std::string(subnet), alert = std::move(alert)] {
    if (auto r = post_guess_alert(subnet, alert); !r)
      emit(failure + ":" + subnet + ": " + r.error() + " \xE2\x80\x94 " + alert);
  };
  // A post is a short local write: the process's crew may hold it.
  if (!platform::threads::process_crew().start("", post)) post();  // late rather than lost
}

void raise_guess_alert(std::string_view subnet, std::uint32_t count) { raise_alert(bringup_alert, subnet, count); }

qel::Result<void, std::string> post_guess_alert(std::string_view subnet, std::string_view alert) {
  // Two alerts posted at once would draw the same notice number and lose one.
  static std::mutex posting;
  std::lock_guard g(posting);
  return client::notif::post_engine_room_notice(subnet, alert, false, std::nullopt);
}

store::engine_room::EngineRoomBriefing compose_briefing(const std::optional<std::string>& empowered_subnet) {
  store::engine_room::EngineRoomBriefing b;
  if (auto rec = store::engine_room::load()) b.anchor_subnet = rec->home_subnet;
  const auto access = store::access::load_store_or_empty();
  for (const auto& c : access.captured_subnets)
    if (c.modes.all) b.subnet_modes.emplace_back(c.subnet, *c.modes.all == store::Mode::Closed);
  for (const auto& s : store::subnet::load_store().subnets) {
    if (!s.declared_seen) continue;
    auto held = store::access::captured_subnet_mode(access, s.name);
    if (held != s.declared_seen->mode) b.pending_declarations.emplace_back(s.name, s.declared_seen->mode == store::Mode::Closed);
  }
  const auto labels = store::roster::node_label_map();
  for (const auto& r : access.node.rules) b.rules.push_back(store::access::rule_row("node", "node-rule", r, labels));
  for (const auto& acl : access.endpoints)
    for (const auto& r : acl.rules) b.rules.push_back(store::access::rule_row(acl.endpoint, "endpoint-rule", r, labels));
  store::access::sort_rule_rows(b.rules);
  b.empowered_subnet = empowered_subnet;
  b.controller = store::engine_room::ControllerState::Online;  // it opens for the controller just seated
  if (access.node.modes.all)
    b.node_mode = *access.node.modes.all == store::Mode::Closed ? store::engine_room::NodeMode::Closed
                                                                : store::engine_room::NodeMode::Open;
  return b;
}

void present_briefing(std::chrono::milliseconds window, std::stop_token stop) {
  const auto vunery = store::perch::vunery_dir();
  const auto id = std::string(store::engine_room::id);
  const auto until = std::chrono::steady_clock::now() + window;
  while (!client::nethost::can_inject(id, vunery)) {
    if (std::chrono::steady_clock::now() >= until) {
      emit("ENGINE_ROOM_BRIEFING_UNPRESENTED:" + id +
           ": the session did not take injected input within " + str(window_secs(window)) +
           "s \xE2\x80\x94 its briefing stays parked for the session's first idle");
      return;
    }
    if (!platform::threads::nap(stop, 100ms)) return;
  }
  (void)client::shellhost::drain_parked_messages(id, vunery, client::shellhost::DrainMode::NativeParked);
}

}  // namespace engine_room

namespace broker {

namespace {

EngineRoomComponent& engine_room_state(Broker& b) { return b.component<EngineRoomComponent>(); }

void default_launch(EngineRoomLaunchSpec spec) {
  std::optional<std::string> adapter_dir;
  if (!spec.adapter.dir().empty()) adapter_dir = spec.adapter.dir();
  engine_room_launch_thread(spec.endpoint, store::perch::engine_room_cwd_dir(),
                            [&](std::optional<std::filesystem::path> cwd) -> qel::Result<void, std::string> {
                              std::optional<std::string> dir;
                              if (cwd) dir = cwd->string();
                              auto r = client::harnesshost::launch_harness_session(
                                  spec.broker_pipe, spec.endpoint, spec.adapter_spec, spec.launch_token,
                                  spec.adapter.manifest, dir, false, adapter_dir, spec.machine_label);
                              if (!r) return std::unexpected(r.error());
                              return {};
                            });
}

std::optional<std::uint64_t> engine_room_session(Broker& b) {
  return seal_ceremony::session_for_endpoint(*sessionhost::sessions(b).table, store::engine_room::id);
}

void handle_bring_up(Broker& b, const wire::msg::BringUpReq& req, ConnState& cs) {
  auto& conn = *cs.conn;
  const auto& options = b.component<EngineRoomSettings>().options;
  const auto window = options.window;
  if (req.endpoint != store::engine_room::id)
    return send_brought_up(conn, "refused",
                           "bring-up is the engine room's entrance and nothing else's \xE2\x80\x94 '" + req.endpoint +
                               "' is brought up with `qel go`.",
                           0, std::nullopt);
  if (auto live = engine_room_session(b))
    return send_brought_up(conn, "already-live", "the engine room is already up on this node; attaching to it.",
                           *live, std::nullopt);
  auto role = engine_room::check_bringup_code(req.code);
  if (!role) return send_brought_up(conn, "refused", role.error().message, 0, std::nullopt);
  auto record = store::engine_room::load();
  if (!record)
    return send_brought_up(conn, "refused",
                           "the engine-room record vanished between the gate and the spawn \xE2\x80\x94 nothing was "
                           "started.",
                           0, std::nullopt);
  auto resolved = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), record->adapter);
  if (!resolved || resolved->manifest.adapter.kind != runtime::manifest::AdapterKind::Harness)
    return send_brought_up(conn, "refused",
                           "the engine room's bound adapter (" + record->adapter +
                               ") is not a registered harness adapter here, so it cannot host its own mind \xE2\x80\x94 "
                               "re-run the engine-room ceremony.",
                           0, std::nullopt);

  const std::string endpoint(store::engine_room::id);
  std::string token = crypto::random::fresh_hex_token();
  mark_bringing_up(b, endpoint, window);
  if (!record->home_subnet.empty()) {
    auto visibility = store::visibility::load();
    auto made = store::info_json::ensure_live_agent(store::engine_room::endpoint_dir(), endpoint, record->adapter,
                                                    record->home_subnet, std::nullopt, visibility);
    if (!made) {
      emit("ENGINE_ROOM_PERCH_ANCHOR_FAILED:" + endpoint + ": " + made.error().text +
           " \xE2\x80\x94 the bring-up continues, but the harness bind will refuse for want of an anchor on a "
           "multi-subnet node and this session will open WITHOUT its briefing");
    } else if (*made) {
      (void)store::visibility::save(visibility);
      emit("ENGINE_ROOM_PERCH_ANCHORED:" + endpoint + ": skeleton created, home=" + record->home_subnet +
           " \xE2\x80\x94 the harness bind inherits this anchor");
    }
  }
  const auto started = std::chrono::steady_clock::now();
  emit("ER_BRINGUP_WAIT_START:" + endpoint + " adapter=" + record->adapter +
       " ready_wait_s=" + str(window_secs(window)));
  EngineRoomLaunchSpec spec{b.pipe_name(), endpoint,       record->adapter, token, std::move(*resolved),
                            platform::host::machine_label()};
  auto& settings = b.component<EngineRoomSettings>();
  if (auto t = settings.crew.start("", [launch = options.launch ? options.launch : EngineRoomLaunch(default_launch),
                                         spec = std::move(spec)]() mutable { launch(std::move(spec)); });
      !t)
    emit("ENGINE_ROOM_SPAWN_FAIL:" + endpoint + ": " + t.error().text);

  const auto deadline = started + window;
  for (;;) {
    if (auto sid = engine_room_session(b)) {
      auto ticket = mint_admit_ticket(b, *sid, token, *role, window);
      emit("ENGINE_ROOM_BROUGHT_UP:" + endpoint + " session=" + str(*sid) + " adapter=" + record->adapter +
           " (gate admitted; one admit ticket minted, good for " + str(window_secs(window)) + "s)");
      return send_brought_up(conn, "admitted", "the engine room is up.", *sid, std::move(ticket));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      emit("ER_BRINGUP_WAIT_EXPIRED:" + endpoint + " adapter=" + record->adapter + " waited_ms=" + str(waited) +
           " \xE2\x80\x94 no session row appeared");
      return send_brought_up(conn, "refused",
                             "the code was accepted, but the engine room's harness (" + record->adapter +
                                 ") did not come up within " + str(window_secs(window)) +
                                 "s \xE2\x80\x94 nothing is attached. Check that adapter.",
                             0, std::nullopt);
    }
    // A broker that stops has shut this connection: nobody waits for the answer.
    if (!platform::threads::nap(b.stopping(), 50ms)) return;
  }
}

// ---- subscribe rules ----

constexpr std::string_view kAdmitUnredeemed =
    "that bring-up ticket does not admit this attach \xE2\x80\x94 bring the engine room up again with `qel rc "
    "engine-room`, which will ask for a member or admin code.";

std::variant<EngineRoomRefusal, EngineRoomAdmission> check_attach(SessionState& s, const wire::msg::SubscribeReq& req,
                                                                   const std::optional<AdmitTicket>& taken,
                                                                   const BoundedConn& conn) {
  using Path = EngineRoomAdmission::Path;
  bool local = !req.by;
  if (req.by) {
    auto own = store::identity::own_node_hex();
    local = own && *own == *req.by;
  }
  const bool viewer = req.intent == wire::msg::AttachIntent::Viewer;
  if (viewer || !local) {
    std::string reason = viewer ? "the engine room has no viewport \xE2\x80\x94 it is never watched, at any origin"
                                : "the engine room takes its controls from its own node only";
    std::string intent = viewer ? "viewer" : req.intent == wire::msg::AttachIntent::Take ? "take" : "control";
    emit("ENGINE_ROOM_LOCKED: session=" + str(s.session_id) + " refused intent=" + intent +
         " from=" + req.by.value_or("local") + " \xE2\x80\x94 " + reason);
    return EngineRoomRefusal{std::move(reason), "engine-room-locked"};
  }
  if (s.controller && s.controller->conn->id() == conn.id()) return EngineRoomAdmission{Path::CurrentLease, {}, {}};
  const bool ticketed = req.code && req.code->starts_with("admit:");
  if (!ticketed) {
    auto role = engine_room::check_bringup_code(req.code);
    if (!role) return EngineRoomRefusal{role.error().message, std::string(role.error().cls)};
    return EngineRoomAdmission{Path::Gate, store::engine_room::current_session_id(), *role};
  }
  if (taken && taken->session_id == s.session_id && std::chrono::steady_clock::now() < taken->expires_at)
    return EngineRoomAdmission{Path::Ticket, taken->launch_token, taken->role};
  return EngineRoomRefusal{std::string(kAdmitUnredeemed), "engine-room-admit-unredeemed"};
}

constexpr std::string_view kReadTheGrid = "read the grid with `qel endpoint access` before changing anything";

std::optional<std::string> start_seat(Broker& b, SessionState& s, const EngineRoomAdmission& admitted) {
  auto record = store::engine_room::load();
  std::optional<std::string> detail;
  std::optional<std::string> empowered;
  if (admitted.role == CodeRole::Admin && admitted.empowerment_key && !admitted.empowerment_key->empty() && record &&
      !record->home_subnet.empty()) {
    const auto& subnet = record->home_subnet;
    if (auto g = store::empowerments::grant(*admitted.empowerment_key, subnet); g) {
      emit("ENGINE_ROOM_ADMIN_BRINGUP_EMPOWERED:" + subnet + " session=" + *admitted.empowerment_key);
      detail = store::empowerments::bringup_notice(subnet);
      empowered = subnet;
    } else {
      emit("ENGINE_ROOM_ADMIN_BRINGUP_EMPOWER_FAILED:" + subnet + ": " + g.error().text +
           " \xE2\x80\x94 the seat is admitted and NOT empowered; `qel api empower " + subnet +
           " engine-room --admin-code <CODE>` still works.");
    }
  }
  const auto dir = store::engine_room::endpoint_dir();
  const std::string id(store::engine_room::id);
  bool present = true;
  if (!s.engine_room_briefed) {
    auto swept = store::spool::drop_from_sender(dir, store::engine_room::kBriefingSender);
    if (!swept)
      emit("ENGINE_ROOM_BRIEFING_SWEEP_FAILED:" + id + ": " + swept.error().text() +
           " \xE2\x80\x94 this session may open beside briefings written for sessions that have ended; the OLDEST is "
           "delivered FIRST, so treat any posture statement above this session's own as history and " +
           std::string(kReadTheGrid));
    else if (*swept > 0)
      emit("ENGINE_ROOM_BRIEFING_SWEPT:" + id + ": dropped " + str(*swept) +
           " undelivered briefing(s) written for sessions that are gone \xE2\x80\x94 a posture statement is true of "
           "its own session and of nothing else, and this session's own briefing follows");
    if (auto d = store::engine_room::deliver_briefing(dir, engine_room::compose_briefing(empowered)); !d)
      emit("ENGINE_ROOM_BRIEFING_UNSPOOLED: " + d.error().text() +
           " \xE2\x80\x94 this session opens WITHOUT its posture briefing; " + std::string(kReadTheGrid));
    s.engine_room_briefed = true;
  } else if (auto n = store::spool::ready_count(dir); n && *n == 0) {
    present = false;
  }
  if (present) {
    auto& settings = b.component<EngineRoomSettings>();
    const auto& options = settings.options;
    std::function<void(std::stop_token)> presenter;
    if (options.present_briefing)
      presenter = [p = options.present_briefing](std::stop_token) { p(); };
    else
      presenter = [w = options.window](std::stop_token stop) { engine_room::present_briefing(w, stop); };
    // No thread: the briefing stays parked for the session's first idle.
    (void)settings.crew.start("", std::move(presenter));
  }
  if (admitted.path == EngineRoomAdmission::Path::Ticket)
    return detail ? "taking its controls. " + *detail : std::string("taking its controls.");
  return detail;
}

}  // namespace

void mark_bringing_up(Broker& b, std::string_view endpoint, std::chrono::milliseconds window) {
  auto& comp = sessionhost::sessions(b);
  const auto now = MonoClock::now();
  std::lock_guard g(comp.bringup_mu);
  std::erase_if(comp.bringing_up, [&](const auto& kv) { return kv.second <= now; });
  comp.bringing_up.insert_or_assign(std::string(endpoint), now + window);
}

std::string mint_admit_ticket(Broker& b, std::uint64_t session_id, std::string launch_token, CodeRole role,
                              std::chrono::milliseconds window) {
  std::string ticket = "admit:" + crypto::random::fresh_hex_token();
  auto& st = engine_room_state(b);
  const auto now = MonoClock::now();
  std::lock_guard g(st.tickets_mu);
  std::erase_if(st.tickets, [&](const auto& kv) { return kv.second.expires_at <= now; });
  st.tickets.insert_or_assign(ticket, AdmitTicket{now + window, session_id, std::move(launch_token), role});
  return ticket;
}

std::optional<AdmitTicket> take_admit_ticket(Broker& b, std::string_view ticket) {
  auto& st = engine_room_state(b);
  std::lock_guard g(st.tickets_mu);
  auto it = st.tickets.find(ticket);
  if (it == st.tickets.end()) return std::nullopt;
  auto out = std::move(it->second);
  st.tickets.erase(it);
  return out;
}

void send_brought_up(BoundedConn& conn, std::string_view outcome, std::string detail, std::uint64_t session_id,
                     std::optional<std::string> admit) {
  wire::msg::BroughtUpReply r{std::string(outcome), std::move(detail), session_id, std::move(admit)};
  (void)conn.write(wire::envelope_of(r));
}

void register_engine_room_handlers(Broker& b, EngineRoomOptions options) {
  b.component<EngineRoomSettings>().options = std::move(options);
  b.on<wire::msg::BringUpReq>(handle_bring_up);
  auto& hooks = sessionhost::session_hooks(b);
  hooks.take_admit_ticket = [](Broker& br, std::string_view code) { return take_admit_ticket(br, code); };
  hooks.engine_room_gate = check_attach;
  hooks.engine_room_startup = start_seat;
  hooks.drop_session_empowerments = [](std::string_view endpoint) {
    return store::engine_room::drop_session_empowerments(endpoint);
  };
}

}  // namespace broker
}  // namespace qel::daemon
