#include "cli/attach/attach_entry.hpp"

#include <memory>

#include "cli/core/output.hpp"
#include "cli/core/text_pieces.hpp"
#include "cli/route/broker_helpers.hpp"
#include "client/brain_client.hpp"
#include "client/daemon_control.hpp"
#include "cli/route/daemon_link.hpp"
#include "cli/route/driver.hpp"
#include "cli/route/roster_snap.hpp"
#include "platform/result.hpp"
#include "platform/term_raw.hpp"
#include "proto/oneline.hpp"
#include "store/perch/info_json.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/revocation.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::cli::rc {

namespace {

using K = AttachSessionEnd::Kind;

// Every line rc prints names what came from elsewhere (an endpoint, a node's label, a
// refusal's words): shown, never obeyed.
void out_line(std::string_view s) { platform::term::write_all(1, shown_text(s) + "\n"); }
// A banner after the session: on a line of its own, shown.
void banner_line(std::string_view s) { platform::term::write_all(1, "\r\n" + shown_text(s) + "\n"); }

std::optional<store::InfoJson> record_of(const std::string& bare) {
  return store::info_json::read(store::perch::endpoint_dir(bare));
}

void print_harness_hosted(const std::string& target) {
  out_line("Endpoint '" + target +
           "' is online but harness-hosted — qel does not own its terminal, so there is no session to attach.");
  out_line("  qel send " + target + " <message>   still reaches it");
}

const std::string kEngineHint =
    "  qel rc engine-room   to bring it up and take its controls (it asks for a member or admin code)";

// The target as typed, and its endpoint part.
struct Target {
  std::string name;
  std::string bare;
  bool is_bare = false;
};

Target target_of(std::string_view typed) {
  Target t{std::string(typed), endpoint_part(typed)};
  t.is_bare = t.bare == t.name;
  return t;
}

// The engine room is never watched, nor controlled from another node: said, and nothing
// attached.
bool engine_room_elsewhere(const Target& t, AttachIntent intent) {
  if (t.bare != "engine-room" || (intent != AttachIntent::Viewer && t.is_bare)) return false;
  if (intent == AttachIntent::Viewer) {
    out_line("The engine room has no viewport — it is never watched, from any machine.");
    out_line("  qel rc engine-room          to take its controls at this machine");
  } else {
    out_line("The engine room takes its controls from its own node only.");
    out_line("  Run `qel rc engine-room` on that machine.");
  }
  return true;
}

// Whoever holds the controls, with the two ways on.
void print_controlled(const std::string& target, const std::string& holder) {
  out_line("'" + target + "' is controlled by " + holder + ".");
  out_line("  qel rc " + target + " --view   to watch read-only");
  out_line("  qel rc " + target + " --take   to take control (kicks " + holder + ")");
}

// A plain attach to an endpoint that another window drives: said, with the two ways on.
bool controlled_elsewhere(const Target& t, AttachIntent intent) {
  if (!t.is_bare || intent != AttachIntent::Control) return false;
  auto rec = record_of(t.bare);
  if (!rec || rec->status == std::optional<std::string>("offline") || !rec->driven_by) return false;
  auto own = store::identity::own_node_hex();
  print_controlled(t.name, own && *own == *rec->driven_by ? "another window on this machine" : *rec->driven_by);
  return true;
}

// Who holds the controls of a session on another node, as its row tells: the node turns
// a control attach away unanswered while another terminal holds them. None when the row
// tells of no controller, or of no session up.
std::optional<std::string> remote_controller(const std::string& target, const std::string& remote) {
  auto link = driver::system_link();
  auto row = driver::daemon_call_rc(*link, target);
  if (!row) return std::nullopt;
  const auto& inst = row->instance;
  if ((!inst.controlled && !inst.controller_node) ||
      (inst.status != wire::InstanceStatus::Active && inst.status != wire::InstanceStatus::Dormant))
    return std::nullopt;
  const auto& by = inst.controller_node;
  if (!by || *by == inst.node) return "a terminal on " + remote;
  if (auto own = store::identity::own_node_hex(); own && *own == *by)
    return std::string("another window on this machine");
  return "a terminal on " + roster_node_label(*by, read_roster_snapshots(snapshot_dir())).value_or(short_id(*by));
}

// What the checks on this node found: the broker connection they opened, kept for the
// attach; whether the session is live here, which skips both hosting checks; whether a
// refusal was printed instead.
struct Prechecked {
  std::optional<client::BrokerClient> conn;
  bool live = false;
  bool answered = false;
};

// The session's liveness and the endpoint's hosting on this node.
Prechecked check_here(const Target& t, const std::optional<std::string>& code) {
  Prechecked here;
  auto c = connect_broker_polled();
  auto live = SessionLiveness::Unknown;
  if (c) {
    live = hosted_session_liveness(*c, t.bare);
    here.conn = std::move(*c);
  }
  here.live = live == SessionLiveness::Live;
  auto rec = record_of(t.bare);
  bool offline = rec && rec->status == std::optional<std::string>("offline") && !(t.bare == "engine-room" && code);
  here.answered = true;
  if (live == SessionLiveness::Dead) {
    out_line("Endpoint '" + t.name + "' has a defunct session — its client process tree is gone. Not attaching.");
    out_line(t.bare == "engine-room" ? kEngineHint
                                     : "  qel endpoint start " + t.bare + "   to reap it and start a fresh session");
    return here;
  }
  // A daemon that did not answer says nothing of the session: the attach says so instead.
  if (live == SessionLiveness::Unknown && offline && !client::daemon_silent()) {
    out_line("Endpoint '" + t.name + "' is offline — nothing to attach to.");
    out_line(t.bare == "engine-room" ? kEngineHint : "  qel go " + t.bare + "   to bring it back up and attach");
    return here;
  }
  if (!here.live && rec && rec->state == "live_agent" && rec->status == std::optional<std::string>("online") &&
      rec->controllable != std::optional<bool>(true)) {
    print_harness_hosted(t.name);
    return here;
  }
  here.answered = false;
  return here;
}

// Harness-hosted on another node: there is no session there to attach either. Not said
// of a node that shut this one out: its rows were last heard before, and the attach
// tells why it cannot go.
bool harness_hosted_elsewhere(const Target& t) {
  auto link = driver::system_link();
  auto row = driver::daemon_call_rc(*link, t.name);
  if (!row) return false;
  const auto& inst = row->instance;
  if (!inst.harness_only ||
      (inst.status != wire::InstanceStatus::Active && inst.status != wire::InstanceStatus::Dormant))
    return false;
  if (auto own = store::identity::own_node_hex(); own && !store::revocation::shut_out_by(*own, inst.node).empty())
    return false;
  print_harness_hosted(t.name);
  return true;
}

// Nothing attached: the line printed for it, or the failure for RC_FAIL.
qel::Result<RcEnd, std::string> answer_unestablished(const EstablishError& e, const std::string& target) {
  switch (e.kind) {
    case EstablishError::Kind::DaemonDown:
      out_line("The qel daemon isn't running — nothing to attach to. Start it with `qel node start`, then `qel rc " +
               target + "`.");
      return RcEnd::NothingThere;
    case EstablishError::Kind::Nowhere: out_line(e.text); return RcEnd::NothingThere;
    case EstablishError::Kind::Refused: out_line(e.text); return RcEnd::Told;
    case EstablishError::Kind::Failed: return std::unexpected(failure_text(e.text, target));
    case EstablishError::Kind::Unreachable: return std::unexpected(e.text);
  }
  return RcEnd::Told;
}

// The terminal while attached: raw, with the mouse captured; given back as it was.
struct AttachMode {
  bool in_tty = false;
  bool out_tty = false;
  std::optional<platform::term::RawMode> raw;

  static AttachMode enter() {
    AttachMode m;
    m.in_tty = platform::term::stdin_is_tty();
    if (auto r = platform::term::RawMode::enable(0)) m.raw = std::move(*r);
    if (m.in_tty) platform::term::write_all(1, kMouseOn);
    m.out_tty = platform::term::stdout_is_tty();
    return m;
  }
  // The screen first, then the console.
  void leave() {
    if (out_tty) platform::term::write_all(1, kScreenReset);
    if (in_tty) platform::term::write_all(1, kMouseOff);
    if (raw) raw->disable();
  }
};

// How the attachment ended, and the lost banner when its re-dials gave up.
struct Driven {
  AttachSessionEnd end;
  std::optional<std::string> lost;
};

// The session, driven with keys read on this thread by its own poll, and dialled again
// each time its connection is lost, until it ends otherwise or the re-dials give up.
Driven drive(const std::string& target, AttachIntent intent, Established& est, bool in_tty) {
  MouseModes modes;
  KeyReader keys(0, in_tty, &modes);
  auto advisory = ClientAdvisoryState::make(intent);
  const bool control = intent != AttachIntent::Viewer;
  Driven d;
  for (;;) {
    if (control)
      if (auto sz = platform::term::window_size()) (void)send_resize(*est.broker, est.link, sz->rows, sz->cols);
    SessionCall call;
    call.broker = est.broker.get();
    call.link = est.link;
    call.ops = est.ops.get();
    call.keys = &keys;
    call.out_fd = 1;
    call.control = control;
    call.modes = &modes;
    call.advisory = &advisory;
    call.early = &est.early;
    d.end = rc_session(call);
    auto reason = d.end.kind == K::ConnectionLost ? "the daemon connection dropped" : "the connection was severed";
    // Cut off by the node revoking this one: no re-dial can succeed, and the raw failure
    // of the stream it removed says nothing of why.
    if (d.end.reconnect_class() || d.end.kind == K::Failed)
      if (auto revoked = revocation_of(est, d.end.text); !revoked.empty()) {
        d.lost = revoked_banner(target, "the connection was severed", revoked);
        return d;
      }
    if (!d.end.reconnect_class()) return d;
    auto r = redial(target, intent, reason, est, keys, 1);
    if (auto* next = std::get_if<Established>(&r.v)) {
      est = std::move(*next);
      continue;
    }
    if (std::get<bool>(r.v)) d.end = AttachSessionEnd{K::Detached, std::nullopt, {}};
    else if (!r.revoked.empty()) d.lost = revoked_banner(target, reason, r.revoked);
    else d.lost = lost_banner(target, r.lost_reason, r.daemon_down);
    return d;
  }
}

// The one banner, or the failure for RC_FAIL.
qel::Result<void, std::string> last_word(const Driven& d, const std::string& target, AttachIntent intent,
                                         const std::optional<std::string>& remote) {
  if (d.lost) {
    banner_line(*d.lost);
    return {};
  }
  if (d.end.kind == K::Failed) return std::unexpected(failure_text(d.end.text, target));
  if (d.end.kind == K::Refused)
    return std::unexpected(wire::refusal::by_rules_of(remote.value_or("this node"), d.end.text));
  if (d.end.kind == K::EndedWithoutOutput && remote && intent == AttachIntent::Control)
    if (auto holder = remote_controller(target, *remote)) {
      platform::term::write_all(1, "\r\n");
      print_controlled(target, *holder);
      return {};
    }
  if (auto b = end_banner(d.end, target, remote)) banner_line(*b);
  return {};
}

}  // namespace

std::string lost_banner(std::string_view t, std::string_view reason, bool daemon_down) {
  const std::string target(t), secs = std::to_string(kRedialWindowSecs);
  if (daemon_down)
    return "[session '" + target + "' lost — the qel daemon is down and didn't come back within " + secs +
           "s. rc won't auto-start it. Bring it back with `qel node start`, then `qel rc " + target + "`]";
  return "[" + std::string(reason) + " and reconnecting to '" + target + "' didn't succeed within " + secs +
         "s — the session may still be running. Try `qel rc " + target + "` again once the node/daemon is back]";
}

std::string revoked_banner(std::string_view target, std::string_view reason, std::string_view revoked) {
  return "[" + std::string(reason) + ": " + std::string(revoked) + " — reconnecting to '" + std::string(target) +
         "' cannot succeed; " + way_back_words(revoked) + "]";
}

std::optional<std::string> end_banner(const AttachSessionEnd& end, std::string_view t,
                                      const std::optional<std::string>& remote) {
  const std::string target(t);
  switch (end.kind) {
    case K::Exited:
      return "[session '" + target + "' ended (" +
             (end.code ? "Some(" + std::to_string(*end.code) + ")" : std::string("None")) + ")]";
    case K::Detached: return "[detached — '" + target + "' still running]";
    case K::Displaced: return "[displaced — '" + target + "' was taken over by " + end.text + "]";
    case K::NoResponse:
      return "[no output from '" + target +
             "' — the session may be dead or wedged. Detached. Try `qel endpoint list` for its state, or `qel go " +
             target + "` to get back to it]";
    case K::EndedWithoutOutput:
      if (remote)
        return "[no live session for '" + target + "' on " + *remote +
               " — it may have ended, or the registry row is stale]";
      return "[no live session for '" + target + "']";
    case K::ConnectionLost:
    case K::StreamEnded:
    case K::Failed:
    case K::Refused: return std::nullopt;
  }
  return std::nullopt;
}

std::string failure_text(std::string_view text, std::string_view t) {
  const std::string target(t);
  if (text.find(client::kReadDeadline) != std::string_view::npos)
    return "the daemon didn't answer in time while attaching to '" + target +
           "' — it may be busy or mid-restart. Try `qel rc " + target +
           "` again; if it keeps happening, `qel endpoint list` shows the endpoint's state";
  return std::string(text);
}

qel::Result<RcEnd, std::string> rc_attach(std::string_view target_v, AttachIntent intent, bool freshly_started,
                                          std::optional<std::string> code) {
  const Target t = target_of(target_v);
  if (engine_room_elsewhere(t, intent) || controlled_elsewhere(t, intent)) return RcEnd::Told;
  Prechecked here;
  if (!freshly_started && t.is_bare) {
    here = check_here(t, code);
    if (here.answered) return RcEnd::Told;
  }
  if (!freshly_started && !here.live && harness_hosted_elsewhere(t)) return RcEnd::Told;
  auto est_r = rc_establish(t.name, intent, std::move(here.conn), code, true);
  if (auto* e = std::get_if<EstablishError>(&est_r)) return answer_unestablished(*e, t.name);
  Established est = std::move(std::get<Established>(est_r));
  auto mode = AttachMode::enter();
  Driven driven = drive(t.name, intent, est, mode.in_tty);
  mode.leave();
  QEL_TRY_VOID(last_word(driven, t.name, intent, est.remote));
  return RcEnd::Told;
}

}  // namespace qel::cli::rc

namespace qel::cli {

int attach_after_start(std::string_view target, wire::msg::AttachIntent intent) {
  auto r = rc::rc_attach(target, intent, true, std::nullopt);
  if (!r) {
    proto::oneline::emit("RC_FAIL:" + std::string(target) + ": " + r.error() +
                         unanswered_peer_step(r.error(), "nothing was attached", "attach again"));
    return 1;
  }
  return *r == rc::RcEnd::NothingThere ? 1 : 0;
}

}  // namespace qel::cli
