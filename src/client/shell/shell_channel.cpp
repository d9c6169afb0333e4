#include "client/shell/shell_channel.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/diag.hpp"
#include "proto/event.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"

namespace qel::client {

namespace shellhost {

namespace {
qel::Result<void, std::string> broker_answers() {
  auto name = broker_socket_name();
  auto s = ipc::connect_local_socket(name);
  if (!s) return std::unexpected("no daemon answers on " + name + " (" + s.error().text + ")");
  return {};
}
}  // namespace

qel::Result<void, std::string> daemon_autostart() {
  auto seams = ShellSeamsScope::current();
  if (seams->daemon_autostart) return seams->daemon_autostart();
  return broker_answers();
}

qel::Result<void, std::string> spool_to_shell(const Path& vunery, std::string_view owner,
                                                std::string_view shell_id, std::string_view text) {
  auto r = store::spool::enqueue(store::perch::shell_dir(vunery, owner, shell_id), "", text);
  if (!r) return std::unexpected("spool: " + r.error().text());
  return {};
}

}  // namespace shellhost

namespace shelllink {

using proto::event::AttrRef;
using proto::event::write_event;

std::string tag_record(const LinkKey& key, std::string_view record) {
  return link_tag(key, record) + " " + std::string(record);
}

bool verifies(const LinkKey& key, std::string_view tagged) {
  auto sp = tagged.find(' ');
  if (sp == std::string_view::npos) return false;
  return verify_link_tag(key, tagged.substr(sp + 1), tagged.substr(0, sp));
}

namespace {
std::string_view record_part(std::string_view tagged) { return tagged.substr(tagged.find(' ') + 1); }
}  // namespace

std::string retag_for_current_link(const Path& dir, const LinkKey& current, std::string_view body) {
  if (verifies(current, body)) return std::string(body);
  auto retired = platform::fs::read_file(shellhost::retired_token_path(dir));
  if (!retired) return std::string(body);
  if (verifies(link_key(*retired), body)) return tag_record(current, record_part(body));
  return std::string(body);
}

std::size_t retag_pending(const Path& dir, const LinkKey& old_key, const LinkKey& new_key) {
  auto rows = store::spool::list_undelivered(dir);
  if (!rows) return 0;
  std::size_t changed = 0;
  for (auto& row : *rows) {
    if (!verifies(old_key, row.body)) continue;
    auto r = store::spool::rewrite_body(dir, row.id, tag_record(new_key, record_part(row.body)));
    if (r && *r) ++changed;
  }
  return changed;
}

namespace {

// At most `limit` bytes, cut back to the start of a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string encode_io_record(std::string_view from, std::string_view kind, std::string_view body,
                             std::optional<std::uint64_t> seq, bool truncated, bool mid) {
  auto text = cut_utf8(body, kIoTextLimit);
  if (text.size() < body.size()) truncated = true;
  std::string seq_text = seq ? std::to_string(*seq) : "";
  std::vector<AttrRef> attrs{{"from", from}, {"kind", kind}};
  if (mid) attrs.emplace_back("mid", "1");
  if (seq) attrs.emplace_back("seq", seq_text);
  if (truncated) attrs.emplace_back("truncated", "1");
  return write_event("io", attrs, text);
}

std::string encode_boundary_record(std::string_view from, std::string_view kind, std::optional<std::uint64_t> seq) {
  std::string seq_text = seq ? std::to_string(*seq) : "";
  std::vector<AttrRef> attrs{{"from", from}, {"kind", kind}};
  if (seq) attrs.emplace_back("seq", seq_text);
  return write_event("boundary", attrs, "");
}

std::string encode_command_record(std::string_view owner, std::string_view op, std::string_view args_json) {
  return write_event("shell_command", {{"from", owner}, {"op", op}}, args_json);
}

std::string encode_text_record(std::string_view from, std::string_view text) {
  return write_event("shell_text", {{"from", from}}, text);
}

std::string encode_file_record(std::string_view from, std::string_view xfer_id, std::string_view path,
                               std::string_view body) {
  return write_event("shell_file", {{"from", from}, {"xfer-id", xfer_id}, {"path", path}}, body);
}

std::string encode_attach_record(std::string_view from, bool controlled, std::optional<std::string> controller_node,
                                 std::uint32_t viewers, const std::vector<std::string>& viewer_nodes,
                                 std::optional<std::string> changed) {
  std::string count = std::to_string(viewers);
  std::string nodes;
  for (std::size_t i = 0; i < viewer_nodes.size(); ++i) {
    if (i) nodes += ",";
    nodes += viewer_nodes[i];
  }
  std::vector<AttrRef> attrs{{"from", from}, {"controlled", controlled ? "yes" : "no"}, {"viewers", count}};
  if (controller_node) attrs.emplace_back("controller-node", *controller_node);
  if (!nodes.empty()) attrs.emplace_back("viewer-nodes", nodes);
  if (changed) attrs.emplace_back("changed", *changed);
  return write_event("attach", attrs, "");
}

std::string encode_activity_record(std::string_view from, bool idle, std::uint64_t since) {
  std::string s = std::to_string(since);
  return write_event("activity", {{"from", from}, {"state", idle ? "idle" : "busy"}, {"since", s}}, "");
}

std::string encode_sensory_record(std::string_view from, std::string_view sensory_type, std::string_view payload) {
  return write_event("sensory", {{"from", from}, {"sensory-type", sensory_type}}, payload);
}

std::string encode_drive_record(std::string_view from, std::string_view drive_type, std::string_view payload) {
  return write_event("drive", {{"from", from}, {"drive-type", drive_type}}, payload);
}

std::string encode_close_record(std::string_view from, std::string_view instruction) {
  return write_event("shell_close", {{"from", from}}, instruction);
}

qel::Result<std::string, std::string> check_cmd_vocabulary(const runtime::manifest::Shell& shell,
                                                             std::string_view op,
                                                             const std::vector<std::string>& args) {
  auto it = shell.capabilities.find(std::string(op));
  if (it == shell.capabilities.end()) {
    std::string names;
    for (auto& [name, cap] : shell.capabilities) {  // std::map: ascending byte order
      if (!names.empty()) names += ", ";
      names += name;
    }
    return std::unexpected("unknown op '" + std::string(op) + "' — the cmd capability set is [" + names +
                           "]; send-payload verbs and drive types are not listed here; see the adapter's manifest");
  }
  auto& declared = it->second.args;
  if (args.size() > declared.size()) {
    std::string names;
    for (std::size_t i = 0; i < declared.size(); ++i) {
      if (i) names += ", ";
      names += declared[i];
    }
    return std::unexpected("op '" + std::string(op) + "' takes at most " + std::to_string(declared.size()) +
                           " arg(s) [" + names + "], got " + std::to_string(args.size()));
  }
  auto obj = proto::json::make_object();
  for (std::size_t j = 0; j < args.size(); ++j) proto::json::set(obj, declared[j], proto::json::make_string(args[j]));
  return proto::json::to_compact(obj);
}

constexpr std::chrono::seconds kApplyWait{30};

qel::Result<std::size_t, std::string> deliver_to_shell(std::string_view broker_pipe, const Path& vunery,
                                                         std::string_view owner, std::string_view shell_id) {
  auto dir = store::perch::shell_dir(vunery, owner, shell_id);
  auto rows = store::spool::list_undelivered(dir);
  if (!rows) return std::unexpected("peek spool: " + rows.error().text());
  if (rows->empty()) return 0;
  // The reader-thread carrier, whose reads honour a deadline.
  auto brain = BrokerClient::cold_start_pump(broker_pipe, platform::clock::now_ms(), std::chrono::nanoseconds(kApplyWait),
                                      pump::trace_disabled());
  if (!brain) return std::unexpected("broker connect: " + brain.error().text);
  auto sessions = list_sessions(*brain);
  if (!sessions) return std::unexpected("sessions: " + sessions.error().text);
  std::string endpoint = std::string(owner) + "/shells/" + std::string(shell_id);
  std::optional<std::uint64_t> sid;
  for (auto& s : sessions->sessions)
    if (s.endpoint == endpoint) {
      sid = s.session_id;
      break;
    }
  if (!sid) return std::unexpected("no broker session for " + endpoint + " (shell offline?)");
  proto::diag::line("ATTACH_INTENT_CHOSEN: site=shell_channel session=" + std::to_string(*sid) +
                    " intent=control from_seq=0 cold=true gen=0");
  if (auto a = attach_control(*brain, *sid, 0); !a) return std::unexpected("attach: " + a.error().text);
  std::optional<LinkKey> current;
  if (auto tok = shellhost::read_link_token(dir)) current = link_key(*tok);
  std::size_t delivered = 0;
  for (auto& row : *rows) {
    std::string text = current ? retag_for_current_link(dir, *current, row.body) : row.body;
    text += "\n";
    auto op_id = static_cast<std::uint64_t>(row.id);
    if (auto s = send_input(*brain, text, op_id, wire::msg::Minter::Shell, true); !s)
      return std::unexpected("send row " + std::to_string(row.id) + ": " + s.error().text);
    // A broker that never applies the row leaves it pending, not this command hanging.
    const auto deadline = std::chrono::steady_clock::now() + kApplyWait;
    for (bool settled = false; !settled;) {
      auto ev = brain->await_reply(deadline);
      if (!ev) return std::unexpected("read: " + ev.error().text);
      if (auto* ap = std::get_if<wire::msg::AppliedEvent>(&*ev)) {
        settled = ap->op_id == op_id;
      } else if (std::holds_alternative<wire::msg::ExitEvent>(*ev)) {
        return std::unexpected(std::string("shell binary exited mid-delivery"));
      } else if (auto* er = std::get_if<wire::msg::ErrorEvent>(&*ev)) {
        return std::unexpected("broker error: " + er->message);
      }
    }
    std::int64_t id = row.id;
    if (auto m = store::spool::mark_delivered(dir, std::span<const std::int64_t>(&id, 1)); !m)
      return std::unexpected("mark delivered: " + m.error().text());
    ++delivered;
  }
  return delivered;
}

qel::Result<std::size_t, std::string> deliver_via_daemon(const Path& vunery, std::string_view owner,
                                                           std::string_view shell_id) {
  if (auto d = shellhost::daemon_autostart(); !d) return std::unexpected("daemon start: " + d.error());
  return deliver_to_shell(broker_socket_name(), vunery, owner, shell_id);
}

}  // namespace shelllink
}  // namespace qel::client
