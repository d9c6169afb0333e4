#include "client/shell/shell_launch.hpp"

#include <stop_token>
#include <system_error>
#include <thread>
#include <variant>

#include "platform/chan.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "client/shell/shell_instances.hpp"
#include "client/shell/shell_spawn.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client {

using runtime::manifest::CommandReceipt;
using wire::msg::ShellLaunchAck;
using wire::msg::ShellLaunchReq;
using wire::msg::ShellLaunchResult;

namespace {

// Alive or cannot tell: a launch that may still be running.
std::optional<std::uint32_t> live_recorded_pid(const Path& dir) {
  auto lp = store::shellinfo::launch_pid(dir);
  if (!lp || lp->pid == 0) return std::nullopt;
  auto v = platform::proc::pid_liveness(true, lp->pid, lp->started_at.has_value(), lp->started_at.value_or(0));
  if (v == 1) return std::nullopt;
  return lp->pid;
}

}  // namespace

namespace drivehub {

namespace {

struct RouteAck {
  bool accepted = false;
  std::optional<std::string> reason;
};
struct RouteOutcome {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
};
struct RouteFailed {
  std::string text;
};
using RouteEvent = std::variant<RouteAck, RouteOutcome, RouteFailed>;

void launch_route(std::string pipe, ShellLaunchReq req, platform::chan::Sender<RouteEvent> tx, std::stop_token stop) {
  auto fail = [&](std::string text) { (void)tx.try_send_value(RouteFailed{std::move(text)}); };
  auto conn = ipc::dial_local_server(pipe);
  if (!conn)
    return fail("LAUNCH_ROUTE_NO_DAEMON: no daemon answered the drive control socket (" + conn.error().text + ")");
  // A daemon that never answers holds this thread until the process ends.
  std::stop_callback cut(stop, [c = *conn] { c.shutdown_both(); });
  if (auto w = ipc::write_envelope(*conn, wire::envelope_of(req)); !w)
    return fail("LAUNCH_ROUTE_NO_DAEMON: the launch request never reached a daemon (" + w.error().text + ")");
  auto ack_env = ipc::read_envelope(*conn);
  if (!ack_env) return fail("LAUNCH_ROUTE_NO_DAEMON: the daemon hung up before accepting (" + ack_env.error().text + ")");
  if (!wire::is<ShellLaunchAck>(*ack_env))
    return fail("LAUNCH_ROUTE_NO_DAEMON: expected a launch ack, got kind=" + ack_env->kind);
  auto ack = wire::read_msg<ShellLaunchAck>(ack_env->payload);
  if (!ack) return fail("LAUNCH_ROUTE_NO_DAEMON: unreadable launch ack (" + ack.error().text() + ")");
  if (tx.try_send_value(RouteAck{ack->accepted, ack->reason}) != platform::chan::SendResult::Sent || !ack->accepted) return;
  auto res_env = ipc::read_envelope(*conn);
  if (!res_env)
    return fail("the accepting daemon hung up before reporting the outcome (" + res_env.error().text + ")");
  auto res = wire::read_msg<ShellLaunchResult>(res_env->payload);
  if (!res) return fail("unreadable launch outcome (" + res.error().text() + ")");
  (void)tx.try_send_value(RouteOutcome{res->pid, res->error});
}

}  // namespace

LaunchRouteOutcome await_launch_ack(std::string_view drive_pipe, std::string_view owner, std::string_view shell_id,
                                    const Path& vunery, std::chrono::milliseconds window) {
  using K = LaunchRouteOutcome::Kind;
  ShellLaunchReq req{std::string(owner), std::string(shell_id), vunery.string()};
  auto [tx, rx] = platform::chan::unbounded<RouteEvent>();
  auto started = platform::threads::process_crew().start(
      "", [pipe = std::string(drive_pipe), req = std::move(req), tx = std::move(tx)](std::stop_token stop) mutable {
        launch_route(std::move(pipe), std::move(req), std::move(tx), std::move(stop));
      });
  if (!started) return {K::NotAccepted, "LAUNCH_ROUTE_NO_DAEMON: the launch route could not start", 0};
  std::optional<RouteEvent> ev;
  auto w = rx.recv_until(std::chrono::steady_clock::now() + window, ev);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  if (w != platform::chan::Receiver<RouteEvent>::Wait::Item)
    return {K::Unanswered,
            "LAUNCH_ROUTE_UNANSWERED: no launch ack within " + std::to_string(secs) +
                "s — a daemon that predates this op reads it and answers nothing",
            0};
  if (auto* a = std::get_if<RouteAck>(&*ev)) {
    if (!a->accepted)
      return {K::NotAccepted, a->reason.value_or("LAUNCH_REFUSED_UNSTATED: the daemon refused the launch without a reason"),
              0};
  } else if (std::holds_alternative<RouteOutcome>(*ev)) {
    return {K::NotAccepted,
            "LAUNCH_ROUTE_NO_DAEMON: outcome arrived without an accept — protocol violation, treated as never accepted",
            0};
  } else {
    return {K::NotAccepted, std::get<RouteFailed>(*ev).text, 0};
  }
  auto next = rx.recv();
  if (!next) return {K::AcceptedUnknown, "the accepting daemon never reported an outcome", 0};
  if (std::holds_alternative<RouteAck>(*next)) return {K::AcceptedFailed, "the daemon acked twice — no outcome reported", 0};
  if (auto* o = std::get_if<RouteOutcome>(&*next)) {
    if (o->pid) return {K::Launched, "", *o->pid};
    if (o->error) return {K::AcceptedFailed, *o->error, 0};
    return {K::AcceptedFailed, "the daemon reported neither a pid nor an error", 0};
  }
  return {K::AcceptedUnknown, std::get<RouteFailed>(*next).text, 0};
}

qel::Result<std::uint32_t, std::string> handle_launch_request(const Path& vunery, std::string_view owner,
                                                                std::string_view shell_id) {
  auto r = shelllink::resolve_shell(vunery, owner, shell_id);
  if (!r) return std::unexpected(r.error().text());
  auto dir = store::perch::shell_dir(vunery, owner, r->shell_id);
  if (auto pid = live_recorded_pid(dir)) {
    proto::oneline::emit("SHELL_LAUNCH_STOOD_DOWN:" + r->shell_id + ": already launched pid=" + std::to_string(*pid) +
                         " (online at bind)");
    return *pid;
  }
  auto adapter_dir = shellhost::adapter_dir_of(store::perch::adapters_dir(), r->info.adapter_name);
  return shellhost::spawn_shell_process(vunery, owner, r->shell_id, r->info.adapter_name, adapter_dir, r->shell);
}

namespace {

Path canonical_or_same(const Path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

bool serve_launch(const platform::LocalStream& s, const ShellLaunchReq& req) {
  auto refuse = [&](std::string reason) {
    return static_cast<bool>(ipc::write_envelope(s, wire::envelope_of(ShellLaunchAck{false, reason})));
  };
  auto own = store::perch::vunery_dir();
  if (canonical_or_same(own) != canonical_or_same(Path(req.vunery)))
    return refuse("LAUNCH_REFUSED_FOREIGN_HOME: this daemon serves vunery " + own.string() +
                  " — the caller's instance lives in " + req.vunery + ", whose launches are not this daemon's to make");
  Path vunery(req.vunery);
  auto r = shelllink::resolve_shell(vunery, req.owner, req.shell_id);
  if (!r)
    return refuse("LAUNCH_REFUSED_UNRESOLVED: " + req.owner + "/" + req.shell_id +
                  " does not resolve to a launchable instance here (" + r.error().text() + ")");
  auto receipt = r->shell.command_receipt;
  if (receipt == CommandReceipt::Stdin || receipt == CommandReceipt::Http)
    return refuse("LAUNCH_REFUSED_RECEIPT: " + req.owner + "/" + req.shell_id +
                  " declares a command_receipt whose launch does not take this path (stdin already spawns broker-side; "
                  "http refuses at spawn)");
  if (!ipc::write_envelope(s, wire::envelope_of(ShellLaunchAck{true, std::nullopt}))) return false;
  auto launched = handle_launch_request(vunery, req.owner, req.shell_id);
  ShellLaunchResult res;
  if (launched)
    res.pid = *launched;
  else
    res.error = launched.error();
  return static_cast<bool>(ipc::write_envelope(s, wire::envelope_of(res)));
}

}  // namespace drivehub

namespace shellhost {

LaunchOutcome launch_shell(bool use_route, const Path& vunery, std::string_view owner, std::string_view id,
                           std::string_view adapter_name, const std::optional<std::string>& adapter_dir,
                           const runtime::manifest::Shell& shell) {
  using K = LaunchOutcome::Kind;
  using RK = drivehub::LaunchRouteOutcome::Kind;
  auto receipt = shell.command_receipt;
  if (use_route && (!receipt || *receipt == CommandReceipt::Relay)) {
    auto out = drivehub::await_launch_ack(drive_socket_name(), owner, id, vunery);
    switch (out.kind) {
      case RK::Launched:
        return {K::Launched, out.pid, ""};
      case RK::AcceptedFailed:
        return {K::Failed, 0, out.text};
      case RK::AcceptedUnknown:
        return {K::OutcomeUnknown, 0, out.text};
      case RK::Unanswered:
        if (auto pid = live_recorded_pid(store::perch::shell_dir(vunery, owner, id))) {
          proto::oneline::emit("SHELL_LAUNCH_ALREADY_LIVE:" + std::string(id) +
                               ": a launch of this instance is already running (pid=" + std::to_string(*pid) +
                               ") — standing down instead of spawning a second binary");
          return {K::Launched, *pid, ""};
        }
        [[fallthrough]];
      case RK::NotAccepted:
        proto::oneline::emit("SHELL_LAUNCH_IN_PROCESS:" + std::string(id) + ": " + out.text +
                             " — spawning from THIS process instead, so the binary joins THIS process's Job Object "
                             "(a DETACH_BREAKAWAY_DENIED line names it); the first daemon-side wake re-spawns it "
                             "job-neutrally");
        break;
    }
  }
  auto pid = spawn_shell_process(vunery, owner, id, adapter_name, adapter_dir, shell);
  if (!pid) return {K::Failed, 0, pid.error()};
  return {K::Launched, *pid, ""};
}

}  // namespace shellhost
}  // namespace qel::client
