// The owner's side of its shell actions, run in the owner's own process.
#include "client/shell/shell_actions.hpp"

#include <algorithm>

#include "client/pipe_names.hpp"
#include "client/shell/drive_client.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_consent.hpp"
#include "client/shell/tunnel_client.hpp"
#include "platform/result.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "store/trust/grants.hpp"
#include "store/identity/node_key.hpp"

namespace qel::client::shelllink {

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

}  // namespace qel::client::shelllink
