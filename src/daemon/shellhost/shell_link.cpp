#include "daemon/shellhost/shell_link.hpp"

#include <algorithm>

#include "daemon/shellhost/drive_hub.hpp"
#include "client/pipe_names.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_close.hpp"
#include "client/shell/shell_consent.hpp"
#include "daemon/shellhost/tunnel_hub.hpp"
#include "platform/result.hpp"
#include "store/trust/grants.hpp"
#include "store/trust/node_key.hpp"
#include "store/home/perch.hpp"
#include "store/home/shell_records.hpp"

namespace qel::daemon::shelllink {

using runtime::manifest::CommandReceipt;
using runtime::manifest::ShellApproval;

std::optional<ShellActionError> check_approval(const store::GrantStore& grants, const runtime::manifest::Shell& shell,
                                               std::string_view op, std::string_view owner, std::string_view node) {
  auto it = shell.capabilities.find(std::string(op));
  if (it == shell.capabilities.end() || it->second.require_approval == ShellApproval::None) return std::nullopt;
  ApprovalRequest req{"shell-act:" + std::string(op), std::string(owner), std::string(node), it->second.class_key,
                      it->second.require_approval == ShellApproval::Remembered};
  if (req.remembered) {
    auto v = consent::grant_allows_in(grants, req.capability, req.agent, req.node, req.qualifier, std::nullopt);
    if (v.kind == consent::ConsentVerdict::Kind::Allowed) return std::nullopt;
  }
  return ShellActionError{ShellActionError::NeedsApproval{std::move(req)}};
}

qel::Result<std::pair<std::string, ResolvedShell>, ShellActionError> link_client(
    const Path& vunery, std::string_view owner, std::string_view reference, std::string_view op,
    const std::vector<std::string>& args) {
  auto r = resolve_shell(vunery, owner, reference);
  if (!r) return std::unexpected(r.error());
  if (r->shell.command_receipt == CommandReceipt::Http)
    return std::unexpected(ShellActionError{ShellActionError::ReceiptUnsupported{}});
  auto dir = store::perch::shell_dir(vunery, owner, r->shell_id);
  auto token = shellhost::read_link_token(dir);
  if (!token) return std::unexpected(ShellActionError{ShellActionError::NoLink{}});
  auto body = check_cmd_vocabulary(r->shell, op, args);
  if (!body) return std::unexpected(ShellActionError{ShellActionError::Vocab{body.error()}});
  auto cap = r->shell.capabilities.find(std::string(op));
  if (cap != r->shell.capabilities.end() && cap->second.require_approval != ShellApproval::None) {
    auto node = store::identity::own_node_hex().value_or("");
    if (auto e = check_approval(store::grants::load_store(), r->shell, op, owner, node)) return std::unexpected(*e);
  }
  auto record = encode_command_record(owner, op, *body);
  if (auto s = shellhost::spool_to_shell(vunery, owner, r->shell_id, tag_record(link_key(*token), record)); !s)
    return std::unexpected(ShellActionError{ShellActionError::Failed{s.error()}});
  auto id = r->shell_id;
  return std::pair{std::move(id), std::move(*r)};
}

qel::Result<DriveOutcome, ShellActionError> drive_action(const Path& vunery, std::string_view owner,
                                                           std::string_view reference, std::string_view drive_type,
                                                           std::string_view payload) {
  auto r = resolve_shell(vunery, owner, reference);
  if (!r) return std::unexpected(r.error());
  auto& types = r->shell.drive.types;
  if (std::find(types.begin(), types.end(), drive_type) == types.end()) {
    std::string list;
    for (std::size_t i = 0; i < types.size(); ++i) list += (i ? ", " : "") + types[i];
    return std::unexpected(ShellActionError{ShellActionError::Vocab{
        "unknown drive-type '" + std::string(drive_type) + "' — the shell's drive vocabulary is [" + list + "]"}});
  }
  auto dir = store::perch::shell_dir(vunery, owner, r->shell_id);
  DriveOutcome out{false, r->shell_id, std::string(drive_type)};
  if (!store::shellinfo::is_online(dir, r->info)) return out;
  auto token = shellhost::read_link_token(dir);
  if (!token) return std::unexpected(ShellActionError{ShellActionError::NoLink{}});
  auto record = encode_drive_record(owner, drive_type, payload);
  if (auto w = drivehub::drive_write(drive_socket_name(), std::string(owner), r->shell_id, *token, record); !w)
    return std::unexpected(ShellActionError{ShellActionError::Failed{"drive slot write: " + w.error().text}});
  out.written = true;
  return out;
}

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
  auto failed = [](const ShellActionError& e) -> std::pair<LinkReply, ServeOutcome> {
    if (e.is<ShellActionError::NoShell>()) return {LinkReply{"no_shell", ""}, ServeOutcome{K::Failed, "no shell"}};
    return {LinkReply{"fail", e.text()}, ServeOutcome{K::Failed, e.text()}};
  };
  if (req.action == "cmd") {
    if (req.args.empty()) return bad("cmd action needs <op> [args…]");
    std::vector<std::string> rest(req.args.begin() + 1, req.args.end());
    auto r = link_client(vunery, req.owner, req.shell_ref, req.args[0], rest);
    if (!r) {
      if (auto* n = std::get_if<ShellActionError::NeedsApproval>(&r.error().v)) {
        std::string t = "op needs approval on the shell's node (" + n->request.capability + "); approve there, then re-drive";
        return {LinkReply{"needs_approval", t}, ServeOutcome{K::Failed, t}};
      }
      return failed(r.error());
    }
    auto& [shell_id, resolved] = *r;
    std::string detail = "spooled op=" + req.args[0] + " at " + shell_id;
    if (auto w = shellhost::wake_shell(use_route, vunery, req.owner, shell_id, resolved.shell)) detail += "; " + *w;
    if (resolved.shell.command_receipt == CommandReceipt::Stdin) {
      auto d = deliver_via_daemon(vunery, req.owner, shell_id);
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
    auto r = drive_action(vunery, req.owner, req.shell_ref, req.args[0], payload);
    if (!r) return failed(r.error());
    if (r->written) return ok("drove " + r->shell_id + " type=" + r->drive_type + " (live slot, latest-wins)");
    return ok("dropped " + r->shell_id + " type=" + r->drive_type + " (shell offline — drive never spools or wakes)");
  }
  if (req.action == "relink") {
    bool force = std::find(req.args.begin(), req.args.end(), "--force") != req.args.end();
    auto r = shellhost::relaunch_shell(use_route, vunery, req.owner, req.shell_ref, force);
    if (r) return ok("relinked " + r->shell_id + " pid=" + std::to_string(r->pid) + " (online at bind)");
    if (r.error().is<ShellActionError::AlreadyOnline>() && !force) return ok("already online");
    return failed(r.error());
  }
  return bad("unknown shell-link action " + req.action + " (op " + req.op_id + ")");
}

qel::Result<bool, std::string> ensure_tunnel(const Path& vunery, std::string_view owner, std::string_view reference) {
  auto r = resolve_shell(vunery, owner, reference);
  if (!r || !r->shell.tunnel.enable) return false;
  auto token = shellhost::read_link_token(store::perch::shell_dir(vunery, owner, r->shell_id));
  if (!token) return false;
  auto pair = tunnelhub::tunnel_ensure(tunnel_socket_name(), std::string(owner), r->shell_id, *token);
  if (!pair) return std::unexpected(pair.error());
  return true;
}

qel::Result<std::optional<std::uint64_t>, std::string> resolve_tunnel(const Path& vunery, std::string_view owner,
                                                                        std::string_view reference) {
  auto r = resolve_shell(vunery, owner, reference);
  if (!r) return std::optional<std::uint64_t>{};
  auto token = shellhost::read_link_token(store::perch::shell_dir(vunery, owner, r->shell_id));
  if (!token) return std::optional<std::uint64_t>{};
  auto id = tunnelhub::tunnel_resolve(tunnel_socket_name(), std::string(owner), r->shell_id,
                                      wire::msg::TunnelEnd::Owner, *token);
  if (!id) return std::unexpected(id.error().text);
  return *id;
}

}  // namespace qel::daemon::shelllink
