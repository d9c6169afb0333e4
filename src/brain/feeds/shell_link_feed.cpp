#include "brain/feeds/shell_link_feed.hpp"

#include <algorithm>

#include "brain/feeds/one_request.hpp"
#include "client/shell/shell_actions.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_close.hpp"
#include "proto/text.hpp"
#include "store/access/gate.hpp"
#include "store/perch/perch.hpp"

namespace qel::brain::feeds {

using platform::IoError;
using SK = ShellLinkServeOutcome::Kind;

std::string ShellLinkServeOutcome::debug() const {
  switch (kind) {
    case SK::Refused: return "Refused";
    case SK::Ok: return "Ok(" + proto::text::debug_str(text) + ")";
    case SK::Failed: return "Failed(" + proto::text::debug_str(text) + ")";
    case SK::BadRequest: return "BadRequest(" + proto::text::debug_str(text) + ")";
  }
  return "Refused";
}

namespace {

ShellLinkAnswer answer(std::string outcome, std::string detail, SK kind, std::string text) {
  return {{std::move(outcome), std::move(detail)}, {kind, std::move(text)}};
}
ShellLinkAnswer ok(std::string detail) { return answer("ok", detail, SK::Ok, detail); }
ShellLinkAnswer fail(std::string detail) { return answer("fail", detail, SK::Failed, detail); }
ShellLinkAnswer bad(std::string detail) { return answer("fail", detail, SK::BadRequest, detail); }

// The answer to an action error common to every action.
ShellLinkAnswer action_error(const client::ShellActionError& e) {
  if (e.is<client::ShellActionError::NoShell>()) return answer("no_shell", "", SK::Failed, "no shell");
  return fail(e.text());
}

ShellLinkAnswer run_cmd(const std::filesystem::path& vunery, const wire::ShellLinkRequest& req) {
  const std::string& op = req.args.front();
  const std::vector<std::string> args(req.args.begin() + 1, req.args.end());
  auto r = client::shelllink::link_client(vunery, req.owner, req.shell_ref, op, args);
  if (!r) {
    if (auto* n = std::get_if<client::ShellActionError::NeedsApproval>(&r.error().v)) {
      const std::string text = "op needs approval on the shell's node (" + n->request.capability +
                               "); approve there, then re-drive";
      return answer("needs_approval", text, SK::Failed, text);
    }
    return action_error(r.error());
  }
  const auto& [id, resolved] = *r;
  std::string detail = "spooled op=" + op + " at " + id;
  if (auto woke = client::shellhost::wake_shell(true, vunery, req.owner, id, resolved.shell)) detail += "; " + *woke;
  if (resolved.shell.command_receipt == runtime::manifest::CommandReceipt::Stdin) {
    auto d = client::shelllink::deliver_via_daemon(vunery, req.owner, id);
    detail += d ? "; " + std::to_string(*d) + " frame(s) via stdin" : "; stdin pending: " + d.error();
  }
  return ok(detail);
}

ShellLinkAnswer run_drive(const std::filesystem::path& vunery, const wire::ShellLinkRequest& req) {
  std::string payload;
  for (std::size_t i = 1; i < req.args.size(); ++i) {
    if (i > 1) payload += ' ';
    payload += req.args[i];
  }
  auto r = client::shelllink::drive_action(vunery, req.owner, req.shell_ref, req.args.front(), payload);
  if (!r) return action_error(r.error());
  if (r->written) return ok("drove " + r->shell_id + " type=" + r->drive_type + " (live slot, latest-wins)");
  return ok("dropped " + r->shell_id + " type=" + r->drive_type +
            " (shell offline — drive never spools or wakes)");
}

ShellLinkAnswer run_relink(const std::filesystem::path& vunery, const wire::ShellLinkRequest& req) {
  const bool force = std::find(req.args.begin(), req.args.end(), "--force") != req.args.end();
  auto r = client::shellhost::relaunch_shell(true, vunery, req.owner, req.shell_ref, force);
  if (!r) {
    if (!force && r.error().is<client::ShellActionError::AlreadyOnline>()) return ok("already online");
    return action_error(r.error());
  }
  return ok("relinked " + r->shell_id + " pid=" + std::to_string(r->pid) + " (online at bind)");
}

}  // namespace

ShellLinkAnswer run_shell_link_action(const std::filesystem::path& vunery, const wire::ShellLinkRequest& req) {
  if (req.action == "cmd") {
    if (req.args.empty()) return bad("cmd action needs <op> [args…]");
    return run_cmd(vunery, req);
  }
  if (req.action == "drive") {
    if (req.args.empty()) return bad("drive action needs <drive-type> <payload>");
    return run_drive(vunery, req);
  }
  if (req.action == "relink") return run_relink(vunery, req);
  return bad("unknown shell-link action " + req.action + " (op " + req.op_id + ")");
}

qel::Result<ShellLinkServeOutcome, IoError> serve_link_stream(client::BrokerClient& b, std::uint64_t stream_id,
                                                               std::string_view peer,
                                                               const std::filesystem::path& vunery) {
  auto req = take_request<wire::ShellLinkRequest, wire::ndjson::ShellLinkRecordDecoder>(b, stream_id);
  if (!req) return std::unexpected(req.error());
  if (!*req) return ShellLinkServeOutcome{SK::BadRequest, std::string(no_request_text)};
  if (store::access::admit_operation((*req)->owner, peer, "SHELL_LINK", false) ==
      store::access::AdmitVerdict::Refused) {
    if (auto s = refuse_stream(b, stream_id, wire::StreamKind::ShellLink, "SHELL_LINK"); !s)
      return std::unexpected(s.error());
    return ShellLinkServeOutcome{SK::Refused, {}};
  }
  auto a = run_shell_link_action(vunery, **req);
  const auto line = wire::ndjson::encode_shell_link_record({a.reply});
  if (auto s = finish_stream(b, stream_id, line); !s) return std::unexpected(s.error());
  return std::move(a.outcome);
}

qel::Result<RemoteLinkOutcome, IoError> request_remote(client::BrokerClient& b, std::uint64_t conn_id,
                                                       const wire::ShellLinkRequest& req, std::uint64_t op,
                                                       wire::msg::Minter minter) {
  auto opened = client::net_stream_open(b, conn_id, op, minter, wire::msg::StreamLifetime::Durable);
  if (!opened) return std::unexpected(opened.error());
  const auto stream = opened->stream_id;
  const auto line = wire::ndjson::encode_shell_link_record({req});
  if (auto s = client::net_stream_send(b, stream, line, 0, std::nullopt, true); !s) return std::unexpected(s.error());
  if (auto s = client::net_stream_subscribe(b, stream, 0); !s) return std::unexpected(s.error());
  auto reply = first_record<wire::ShellLinkReply, wire::ndjson::ShellLinkRecordDecoder>(b, stream);
  if (!reply) return std::unexpected(reply.error());
  using K = RemoteLinkOutcome::Kind;
  if (!*reply) return RemoteLinkOutcome{K::Ended, {}};
  if ((*reply)->outcome == "ok") return RemoteLinkOutcome{K::Ok, std::move((*reply)->detail)};
  if ((*reply)->outcome == "no_shell") return RemoteLinkOutcome{K::NoShell, {}};
  if ((*reply)->outcome == wire::refusal::outcome) return RemoteLinkOutcome{K::Refused, std::move((*reply)->detail)};
  return RemoteLinkOutcome{K::Failed, std::move((*reply)->detail)};
}

WorkerOutcome shell_link_stream(dispatch::StreamCall& call) {
  auto r = serve_link_stream(call.conn, call.row.stream_id, call.row.remote_id_hex, store::perch::vunery_dir());
  if (!r) return Failed{r.error().text};
  return Served{r->debug()};
}

}  // namespace qel::brain::feeds
