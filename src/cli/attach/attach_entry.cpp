#include "cli/attach/attach_entry.hpp"

#include <memory>

#include "cli/route/broker_helpers.hpp"
#include "cli/route/daemon_link.hpp"
#include "cli/route/driver.hpp"
#include "platform/result.hpp"
#include "platform/term_raw.hpp"
#include "store/perch/info_json.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/perch.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::cli::rc {

namespace {

using K = AttachSessionEnd::Kind;

void out_line(std::string_view s) { platform::term::write_all(1, std::string(s) + "\n"); }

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

}  // namespace

std::string lost_banner(std::string_view t, std::string_view reason, bool daemon_down) {
  const std::string target(t), secs = std::to_string(kRedialWindowSecs);
  if (daemon_down)
    return "[session '" + target + "' lost — the qel daemon is down and didn't come back within " + secs +
           "s. rc won't auto-start it. Bring it back with `qel node start`, then `qel rc " + target + "`]";
  return "[" + std::string(reason) + " and reconnecting to '" + target + "' didn't succeed within " + secs +
         "s — the session may still be running. Try `qel rc " + target + "` again once the node/daemon is back]";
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
  if (text.find("brain IPC read deadline") != std::string_view::npos)
    return "the daemon didn't answer in time while attaching to '" + target +
           "' — it may be busy or mid-restart. Try `qel rc " + target +
           "` again; if it keeps happening, `qel endpoint list` shows the endpoint's state";
  return std::string(text);
}

qel::Result<void, std::string> rc_attach(std::string_view target_v, AttachIntent intent, bool freshly_started,
                                           std::optional<std::string> code) {
  const std::string target(target_v);
  const std::string bare = endpoint_part(target);
  const bool is_bare = bare == target;

  // 1. The engine room.
  if (bare == "engine-room" && (intent == AttachIntent::Viewer || !is_bare)) {
    if (intent == AttachIntent::Viewer) {
      out_line("The engine room has no viewport — it is never watched, from any machine.");
      out_line("  qel rc engine-room          to take its controls at this machine");
    } else {
      out_line("The engine room takes its controls from its own node only.");
      out_line("  Run `qel rc engine-room` on that machine.");
    }
    return {};
  }
  // 2. Controlled from elsewhere.
  if (is_bare && intent == AttachIntent::Control) {
    if (auto rec = record_of(bare); rec && rec->status != std::optional<std::string>("offline") && rec->driven_by) {
      auto own = store::identity::own_node_hex();
      std::string holder = own && *own == *rec->driven_by ? "another window on this machine" : *rec->driven_by;
      out_line("'" + target + "' is controlled by " + holder + ".");
      out_line("  qel rc " + target + " --view   to watch read-only");
      out_line("  qel rc " + target + " --take   to take control (kicks " + holder + ")");
      return {};
    }
  }
  std::optional<client::BrokerClient> conn;
  bool live_here = false;  // a live session here skips both hosting checks
  // 3-4. Liveness and harness hosting here.
  if (!freshly_started && is_bare) {
    auto c = connect_broker_polled();
    auto live = SessionLiveness::Unknown;
    if (c) {
      live = hosted_session_liveness(*c, bare);
      conn = std::move(*c);
    }
    live_here = live == SessionLiveness::Live;
    auto rec = record_of(bare);
    bool offline = rec && rec->status == std::optional<std::string>("offline") && !(bare == "engine-room" && code);
    if (live == SessionLiveness::Dead) {
      out_line("Endpoint '" + target + "' has a defunct session — its client process tree is gone. Not attaching.");
      out_line(bare == "engine-room" ? kEngineHint
                                     : "  qel endpoint start " + bare + "   to reap it and start a fresh session");
      return {};
    }
    if (live == SessionLiveness::Unknown && offline) {
      out_line("Endpoint '" + target + "' is offline — nothing to attach to.");
      out_line(bare == "engine-room" ? kEngineHint : "  qel go " + bare + "   to bring it back up and attach");
      return {};
    }
    if (!live_here && rec && rec->state == "live_agent" &&
        rec->status == std::optional<std::string>("online") && rec->controllable != std::optional<bool>(true)) {
      print_harness_hosted(target);
      return {};
    }
  }
  // 5. Harness-hosted on another node.
  if (!freshly_started && !live_here) {
    auto link = driver::system_link();
    if (auto row = driver::daemon_call_rc(*link, target)) {
      const auto& inst = row->instance;
      if (inst.harness_only &&
          (inst.status == wire::InstanceStatus::Active || inst.status == wire::InstanceStatus::Dormant)) {
        print_harness_hosted(target);
        return {};
      }
    }
  }
  // 6. Establish.
  auto est_r = rc_establish(target, intent, std::move(conn), code);
  if (auto* e = std::get_if<EstablishError>(&est_r)) {
    switch (e->kind) {
      case EstablishError::Kind::DaemonDown:
        out_line("The qel daemon isn't running — nothing to attach to. Start it with `qel node start`, then `qel rc " +
                 target + "`.");
        return {};
      case EstablishError::Kind::Refused: out_line(e->text); return {};
      case EstablishError::Kind::Failed: return std::unexpected(failure_text(e->text, target));
      case EstablishError::Kind::Unreachable: return std::unexpected(e->text);
    }
  }
  Established est = std::move(std::get<Established>(est_r));

  // 7-9. Attach mode.
  const bool in_tty = platform::term::stdin_is_tty();
  std::optional<platform::term::RawMode> raw;
  if (auto r = platform::term::RawMode::enable(0)) raw = std::move(*r);
  if (in_tty) platform::term::write_all(1, kMouseOn);
  const bool out_tty = platform::term::stdout_is_tty();

  // 10-11. Per-attachment objects and the keys, read on this thread by the session's
  // own poll.
  auto modes = std::make_shared<MouseModes>();
  KeyReader keys(0, in_tty, modes.get());
  auto advisory = ClientAdvisoryState::make(intent);
  const bool control = intent != AttachIntent::Viewer;

  AttachSessionEnd end;
  std::optional<std::string> lost;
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
    call.modes = modes.get();
    call.advisory = &advisory;
    call.early = &est.early;
    end = rc_session(call);
    if (!end.reconnect_class()) break;
    auto reason = end.kind == K::ConnectionLost ? "the daemon connection dropped" : "the connection was severed";
    auto r = redial(target, intent, reason, est, keys, 1);
    if (auto* next = std::get_if<Established>(&r.v)) {
      est = std::move(*next);
      continue;
    }
    if (std::get<bool>(r.v)) {
      end = AttachSessionEnd{K::Detached, std::nullopt, {}};
    } else {
      lost = lost_banner(target, r.lost_reason, r.daemon_down);
    }
    break;
  }

  // 15-16. Finish: the screen, then the console.
  if (out_tty) platform::term::write_all(1, kScreenReset);
  if (in_tty) platform::term::write_all(1, kMouseOff);
  if (raw) raw->disable();
  // 17. One banner.
  if (lost) {
    platform::term::write_all(1, "\r\n" + *lost + "\n");
    return {};
  }
  if (end.kind == K::Failed) return std::unexpected(failure_text(end.text, target));
  if (end.kind == K::Refused) return std::unexpected(wire::refusal::by_rules_of(est.remote.value_or("this node"), end.text));
  if (auto b = end_banner(end, target, est.remote)) platform::term::write_all(1, "\r\n" + *b + "\n");
  return {};
}

}  // namespace qel::cli::rc

namespace qel::cli {

int attach_after_start(std::string_view target, wire::msg::AttachIntent intent) {
  auto r = rc::rc_attach(target, intent, true, std::nullopt);
  if (!r) {
    platform::term::write_all(2, "RC_FAIL:" + std::string(target) + ": " + r.error() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace qel::cli
