#include "daemon/shellhost/shell_link.hpp"

#include <algorithm>

#include "client/pipe_names.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_close.hpp"
#include "client/shell/shell_consent.hpp"
#include "platform/result.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::daemon::shelllink {

using runtime::manifest::CommandReceipt;

std::string ServeOutcome::debug() const {
  switch (kind) {
    case Kind::Refused:
      return "Refused";
    case Kind::Ok:
      return "Ok(\"" + text + "\")";
    case Kind::Failed:
      return "Failed(\"" + text + "\")";
    case Kind::BadRequest:
      return "BadRequest(\"" + text + "\")";
  }
  return {};
}

std::pair<LinkReply, ServeOutcome> serve_action(const Path& vunery, const LinkRequest& req, bool use_route) {
  using K = ServeOutcome::Kind;
  auto bad = [](std::string t) { return std::pair{LinkReply{"fail", t}, ServeOutcome{K::BadRequest, t}}; };
  auto ok = [](std::string t) { return std::pair{LinkReply{"ok", t}, ServeOutcome{K::Ok, t}}; };
  auto failed = [](const client::ShellActionError& e) -> std::pair<LinkReply, ServeOutcome> {
    if (e.is<client::ShellActionError::NoShell>()) return {LinkReply{"no_shell", ""}, ServeOutcome{K::Failed, "no shell"}};
    return {LinkReply{"fail", e.text()}, ServeOutcome{K::Failed, e.text()}};
  };
  if (req.action == "cmd") {
    if (req.args.empty()) return bad("cmd action needs <op> [args…]");
    std::vector<std::string> rest(req.args.begin() + 1, req.args.end());
    auto r = client::shelllink::link_client(vunery, req.owner, req.shell_ref, req.args[0], rest);
    if (!r) {
      if (auto* n = std::get_if<client::ShellActionError::NeedsApproval>(&r.error().v)) {
        std::string t = "op needs approval on the shell's node (" + n->request.capability + "); approve there, then re-drive";
        return {LinkReply{"needs_approval", t}, ServeOutcome{K::Failed, t}};
      }
      return failed(r.error());
    }
    auto& [shell_id, resolved] = *r;
    std::string detail = "spooled op=" + req.args[0] + " at " + shell_id;
    if (auto w = client::shellhost::wake_shell(use_route, vunery, req.owner, shell_id, resolved.shell)) detail += "; " + *w;
    if (resolved.shell.command_receipt == CommandReceipt::Stdin) {
      auto d = client::shelllink::deliver_via_daemon(vunery, req.owner, shell_id);
      if (d)
        detail += "; " + std::to_string(*d) + " frame(s) via stdin";
      else
        detail += "; stdin pending: " + d.error();
    }
    return ok(detail);
  }
  if (req.action == "drive") {
    if (req.args.empty()) return bad("drive action needs <drive-type> <payload>");
    std::string payload;
    for (std::size_t i = 1; i < req.args.size(); ++i) payload += (i > 1 ? " " : "") + req.args[i];
    auto r = client::shelllink::drive_action(vunery, req.owner, req.shell_ref, req.args[0], payload);
    if (!r) return failed(r.error());
    if (r->written) return ok("drove " + r->shell_id + " type=" + r->drive_type + " (live slot, latest-wins)");
    return ok("dropped " + r->shell_id + " type=" + r->drive_type + " (shell offline — drive never spools or wakes)");
  }
  if (req.action == "relink") {
    bool force = std::find(req.args.begin(), req.args.end(), "--force") != req.args.end();
    auto r = client::shellhost::relaunch_shell(use_route, vunery, req.owner, req.shell_ref, force);
    if (r) return ok("relinked " + r->shell_id + " pid=" + std::to_string(r->pid) + " (online at bind)");
    if (r.error().is<client::ShellActionError::AlreadyOnline>() && !force) return ok("already online");
    return failed(r.error());
  }
  return bad("unknown shell-link action " + req.action + " (op " + req.op_id + ")");
}

}  // namespace qel::daemon::shelllink
