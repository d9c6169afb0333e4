#include "cli/commands/endpoint/cmd_endpoint_digest.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"

#include <algorithm>

#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/core/output.hpp"
#include "cli/route/daemon_link.hpp"
#include "cli/route/driver.hpp"
#include "cli/route/roster_snap.hpp"
#include "client/digesthub/digest_hub.hpp"
#include "client/digesthub/digest_text.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "live/projection.hpp"
#include <nlohmann/json.hpp>

#include "proto/json.hpp"
#include "proto/addr.hpp"
#include "proto/oneline.hpp"
#include "store/iolog/perch_logs.hpp"
#include "store/perch/perch.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::cli {

using wire::msg::DigestEntry;
using wire::msg::Turn;

namespace {

std::optional<std::uint64_t> seq_of(const DigestEntry& e) {
  if (const auto* a = std::get_if<DigestEntry::Agent>(&e.v)) return a->seq;
  if (const auto* s = std::get_if<DigestEntry::ToolSprint>(&e.v)) return s->seq;
  return std::nullopt;
}
bool carries_seq(const DigestEntry& e) {
  return std::holds_alternative<DigestEntry::Agent>(e.v) || std::holds_alternative<DigestEntry::ToolSprint>(e.v);
}

int show(const std::vector<Turn>& turns, std::uint64_t version, bool json, std::optional<std::uint64_t> after,
         std::string_view endpoint) {
  AfterCursor kept{turns, false};
  if (after) kept = digest_after_cursor(turns, *after);
  auto r = render_endpoint_digest(kept.turns, kept.predates, version, json, endpoint);
  if (json) {
    print_stdout(r.text + "\n");
  } else {
    print_stdout(proto::oneline::visible_lines(r.text));
    flush_standard_streams();
  }
  for (const auto& n : r.notes) proto::oneline::emit(n);
  return 0;
}

int local_digest(const std::string& id, bool follow, bool json, std::optional<std::uint64_t> last,
                 std::optional<std::uint64_t> after) {
  (void)wait_daemon_online();  // a daemon that did not come up shows in the next step
  const std::string pipe = client::digest_socket_name();
  if (follow) {
    auto s = digest_subscribe(pipe, id, 0, json);
    proto::oneline::emit("DIGEST_FOLLOW_FAIL:" + id + ": " + s.error());
    return 1;
  }
  wire::msg::DigestOverride over;
  over.window_turns = last;
  // The daemon builds it from what it can read; the words say what it could not.
  if (proto::identity::check_endpoint_id(id))
    if (auto past = store::perch_logs::digest_log_past_bound(store::perch::endpoint_dir(id))) proto::oneline::emit(*past);
  auto r = client::digesthub::fetch_digest(pipe, id, over);
  if (!r) {
    proto::oneline::emit("DIGEST_FAIL:" + id + ": " + r.error().text);
    return 1;
  }
  if (!r->digest) {
    proto::oneline::emit("NO_DIGEST:" + id + " has no activity buffer (no session-log source / no records yet?)");
    return 1;
  }
  return show(r->digest->turns, r->version, json, after, id);
}

// The address without a subnet part before ':' and without a node part after '@'.
std::string bare_id(std::string_view address) {
  if (auto at = address.find('@'); at != std::string_view::npos) address = address.substr(0, at);
  if (auto colon = address.find(':'); colon != std::string_view::npos) address = address.substr(colon + 1);
  return std::string(address);
}

int remote_digest(const std::string& address, bool json, std::optional<std::uint64_t> last,
                  std::optional<std::uint64_t> after) {
  using K = driver::DigestOutcome::Kind;
  using A = driver::DigestAnswer::Kind;
  auto link = driver::system_link();
  auto o = driver::daemon_call_digest(*link, address, last);
  const std::string node = node_named_here(o.node);
  switch (o.kind) {
    case K::OnThisNode: return local_digest(bare_id(address), false, json, last, after);
    case K::NotFound:
      proto::oneline::emit("NO_ROUTE:" + address + " — no visible instance of that endpoint on another node");
      return 1;
    case K::NoReply:
      proto::oneline::emit("DIGEST_REFUSED:" + address + " — " + node + " did not answer (access gate?)");
      return 1;
    case K::SeveralNodes: proto::oneline::emit(o.text); return 1;
    case K::Failed: proto::oneline::emit("DIGEST_FAIL:" + address + ": " + o.text); return 1;
    case K::Answered: break;
  }
  switch (o.answer.kind) {
    case A::Snapshot: {
      auto snap = wire::read_msg<wire::msg::SnapshotPayload>(o.answer.snapshot);
      if (!snap) {
        proto::oneline::emit("DIGEST_FAIL:" + address + " on " + node + ": unreadable snapshot payload: " +
                       snap.error().text());
        return 1;
      }
      return show(snap->digest.turns, snap->version, json, after, address);
    }
    case A::NoDigest: proto::oneline::emit("NO_DIGEST:" + address + " has no activity buffer on " + node); return 1;
    case A::Refused:
      proto::oneline::emit("DIGEST_REFUSED:" + address + " — " + wire::refusal::by_rules_of(node, o.answer.text));
      return 1;
    case A::Unreadable:
    case A::Other: break;
  }
  proto::oneline::emit("DIGEST_FAIL:" + address + " on " + node + ": " + o.answer.text);
  return 1;
}

}  // namespace

std::string follow_window_line(std::string_view endpoint, bool last) {
  const std::string ep(endpoint);
  const std::string flag = last ? "--last" : "--after";
  return "DIGEST_FOLLOW_WINDOW:" + ep + " \u2014 --follow streams the digest's own window (the last " +
         std::to_string(live::projection::ProjectionParams{}.window_turns) +
         " turns, or as many as the adapter's manifest sets) and takes neither --last nor --after, so nothing was "
         "followed: read the turns you want with `qel endpoint digest " + ep + " " + flag + " <" +
         (last ? "n" : "seq") + ">`, then follow with `qel endpoint digest " + ep + " --follow`";
}

std::vector<DigestEntry> digest_entries_after(const std::vector<DigestEntry>& entries, std::uint64_t cutoff) {
  std::vector<DigestEntry> kept;
  for (const auto& e : entries) {
    if (carries_seq(e)) {
      auto s = seq_of(e);
      if (!s || *s <= cutoff) continue;
    }
    kept.push_back(e);
  }
  return kept;
}

AfterCursor digest_after_cursor(std::vector<Turn> turns, std::uint64_t cursor) {
  std::optional<std::uint64_t> smallest;
  auto see = [&](std::optional<std::uint64_t> s) {
    if (s) smallest = smallest ? std::min(*smallest, *s) : *s;
  };
  for (const auto& t : turns) {
    see(t.input_seq);
    for (const auto& e : t.entries) see(seq_of(e));
  }
  if (smallest && cursor < *smallest) return {std::move(turns), true};

  std::vector<Turn> kept;
  for (auto& t : turns) {
    if (t.partial) {
      kept.push_back(std::move(t));
      continue;
    }
    std::size_t unsequenced = 0;
    for (const auto& e : t.entries) unsequenced += carries_seq(e) ? 0 : 1;
    t.entries = digest_entries_after(t.entries, cursor);
    const bool survivor = t.entries.size() > unsequenced;
    if ((t.input_seq && *t.input_seq > cursor) || survivor) kept.push_back(std::move(t));
  }
  return {std::move(kept), false};
}

RenderedDigest render_endpoint_digest(const std::vector<Turn>& turns, bool predates, std::uint64_t version, bool json,
                                      std::string_view endpoint) {
  RenderedDigest out;
  if (json) {
    auto v = wire::write_msg(wire::msg::Digest{turns});
    auto& o = v.get_mut();
    if (o.is_object()) {
      o["version"] = version;
      if (predates) o["after_predates_window"] = true;
    }
    out.text = json_text(v);
    return out;
  }
  out.text = client::digesthub::render_digest_text(turns);
  const std::string ep(endpoint);
  if (predates)
    out.notes.push_back("DIGEST_AFTER_PREDATES_WINDOW:" + ep + " — cursor predates the window; full window returned");
  out.notes.push_back("DIGEST:" + ep + " version=" + std::to_string(version));
  return out;
}

qel::Result<void, std::string> digest_subscribe(std::string_view pipe, std::string_view endpoint,
                                                std::uint64_t from_version, bool as_json) {
  auto conn = client::digesthub::dial(pipe);
  if (!conn) return std::unexpected(conn.error().text);
  wire::msg::DigestSubscribeReq req;
  req.id = std::string(endpoint);
  req.from_version = from_version;
  if (auto w = client::ipc::write_envelope(*conn, wire::envelope_of(req)); !w) return std::unexpected(w.error().text);
  client::digesthub::FollowText plain;
  for (;;) {
    auto env = client::digesthub::read_whole(*conn);
    // The hub never ends a follow of its own accord: an end is the daemon going away.
    if (!env && env.error().is(platform::IoKind::UnexpectedEof))
      return std::unexpected("the daemon ended the digest stream (it stopped or restarted)");
    if (!env) return std::unexpected(env.error().text);
    if (auto said = client::digesthub::refused_in_words(*env)) return std::unexpected(*said);
    if (env->kind != wire::msg::DigestUpdate::kind) continue;
    auto u = wire::read_msg<wire::msg::DigestUpdate>(env->payload);
    if (!u) return std::unexpected(u.error().text());
    print_stdout(as_json ? client::digesthub::update_to_json(*u) + "\n" : proto::oneline::visible_lines(plain.take(*u)));
    std::fflush(stdout);
  }
}

int cmd_endpoint_digest(std::string_view endpoint, bool follow, bool json, std::optional<std::uint64_t> last,
                        std::optional<std::uint64_t> after) {
  // No route can hold a target that is no address: refused before a daemon is asked.
  if (auto invalid = invalid_target_line(endpoint)) {
    proto::oneline::emit(*invalid);
    return 1;
  }
  // The stream is the hub's own window, the same for every follower: it cannot be cut to
  // one caller's turns or cursor. Refused before any daemon is asked.
  const auto bare = [](std::string_view t) {
    return t.find('@') == std::string_view::npos && t.find(':') == std::string_view::npos;
  };
  if (follow && (last || after) && bare(endpoint)) {
    proto::oneline::emit(follow_window_line(endpoint, last.has_value()));
    return 1;
  }
  // An address of this node is the endpoint here, running or not, and is looked for nowhere else.
  const std::string ep = target_here(endpoint);
  const bool here = bare(ep);
  if (follow && !here) {
    proto::oneline::emit("CROSS_NODE_FOLLOW_UNSUPPORTED:" + ep +
                   " — the digest delta stream is node-local; pull the snapshot instead (poll with --after <seq> for "
                   "incremental reads)");
    return 1;
  }
  if (follow && (last || after)) {
    proto::oneline::emit(follow_window_line(ep, last.has_value()));
    return 1;
  }
  if (here) return local_digest(ep, follow, json, last, after);
  return remote_digest(ep, json, last, after);
}

}  // namespace qel::cli
