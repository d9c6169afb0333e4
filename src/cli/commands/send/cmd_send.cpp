#include "cli/commands/send/cmd_send.hpp"

#include <unistd.h>

#include "cli/commands/send/attachment.hpp"
#include "cli/commands/send/sealed_send.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/text_pieces.hpp"
#include "cli/route/driver.hpp"
#include "cli/route/node_part.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "cli/route/roster_identity.hpp"
#include "cli/route/roster_snap.hpp"
#include "client/daemon_control.hpp"
#include "client/io_events.hpp"
#include "client/shell/shell_consent.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "net/host/errors.hpp"
#include "proto/oneline.hpp"
#include "store/db/registry.hpp"
#include "platform/clock.hpp"
#include "proto/addr.hpp"
#include "proto/event.hpp"
#include "proto/text.hpp"
#include "store/access/gate.hpp"
#include "proto/identity.hpp"
#include "store/identity/machine_id.hpp"
#include "store/db/msgid.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/serving.hpp"
#include "store/trust/revocation.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::cli {

namespace ev = proto::event;
using live::DeliverOutcome;

namespace {

// A read failure is no body; bytes that are not UTF-8 text are kept, to be refused by name.
std::string read_body() { return read_stdin_checked().value_or(""); }

// The label every other part of the node goes by, so a receiver sees which machine the
// person typed on (the host's name where the Windows variable is not set).
std::string fallback_sender() {
  if (auto label = store::identity::machine_label(std::nullopt)) return "cli@" + *label;
  return "cli";
}

bool local_id(std::string_view target) { return proto::addr::check_endpoint_id(target).has_value(); }

SendClass done(std::string_view line) {
  eprint_accent_line(line);
  return SendClass::Done;
}

SendClass fail(std::string_view line, SendClass c) {
  proto::oneline::emit(line);
  return c;
}

}  // namespace

std::string answered_address(std::string_view target, std::string_view node) {
  if (node.empty()) return std::string(target);
  auto addr = proto::addr::parse_address(target);
  if (!addr) return std::string(target) + "@" + std::string(node);
  addr->node = std::string(node);
  return addr->to_string();
}

namespace {

// A "no_perch" whose receiver said why took nothing although the endpoint is there;
// without a word of why, there is no perch of it on that node.
std::string no_perch_line(const std::string& t, const driver::SendOutcome& out) {
  const std::string& node = out.node_name.empty() ? out.node : out.node_name;
  const std::string there = "WAN_NO_PERCH:" + t + " — the endpoint is there on " + node + ", but its store ";
  if (out.text == wire::wan_detail::store_held_stopped)
    return there +
           "is held by a stopped process on that node, so nothing was taken: once that process runs again or ends "
           "(that node's daemon log names it), send again";
  if (out.text == wire::wan_detail::store_failed)
    return there +
           "could not be read or written there, so nothing was taken: that node's daemon log says why; send again once "
           "it is put right";
  return "WAN_NO_PERCH:" + t + " — no perch on " + node + " (stale route? the endpoint may have moved or stopped)";
}

// No node this one reaches lists the target, and members of its subnets are out of its
// reach: said of them, with the step that gets their listings here.
std::string out_of_reach_line(const std::string& t, const driver::SendOutcome& out) {
  const bool several = out.node.find(", ") != std::string::npos;
  const std::string head = "NO_PERCH:" + t + " is not listed by any node this node reaches — ";
  if (store::revocation::names_revocation(out.text))
    return head + out.node + (several ? " no longer hold" : " no longer holds") + " this node as a member (" +
           out.text + "), so what " + (several ? "they host" : "it hosts") +
           " is not listed here; `qel subnet status` says how this node comes back";
  const std::string& subnet = out.text;
  // A join cannot choose which member answers it, so pairing again mends only what any
  // member's answer mends: a prune is lifted by the member that holds it.
  return head + "this node cannot reach " + out.node + (several ? " (members of '" : " (a member of '") + subnet +
         "' here), so what " + (several ? "they host" : "it hosts") +
         " is not known here: `qel subnet status --nodes` shows which members this node reaches. A member that is up "
         "and still turns this node away no longer holds it as a member (it refused this node's membership proof): "
         "it holds a newer seed than this node, or it pruned this node there. A newer seed comes with a pairing "
         "again (`qel subnet leave " + subnet + "`, then `qel subnet join " + subnet +
         "` with a code a member shows); a prune stays whichever member answers that join, and only the owner of the "
         "member that pruned this node lifts it, by leaving and re-joining the subnet there (`qel subnet leave " +
         subnet + "`, then `qel subnet join " + subnet + "`)";
}

// A node of a build before this one drops a message past its old bound unanswered, and
// this node cannot tell which build answers; what is true either way is said, and the
// bound by the measure the message is given in.
std::string silent_large_line(const std::string& at, const driver::SendOutcome& out) {
  return "WAN_PEER_SILENT:" + at + " - the message went out (" + std::to_string(out.record_bytes) +
         " bytes on the wire), but that node did not answer within the reply budget, so delivery is NOT confirmed: it "
         "may still arrive there, once, when that node gets to it (it may be wedged or overloaded); a node of an older "
         "build takes no message over " + std::to_string(wire::kOlderFirstRecordMax) +
         " bytes on the wire and drops it unanswered. Check there before sending it again, or it may arrive twice; if "
         "it never arrives there, update qel on that node";
}

static_assert(live::kMaxBodyBytes == wire::kMessageBodyMax, "the body a sender takes is the one a record is sized by");

// Whether a daemon serves this node once the link to the one that had the send broke,
// and the step that follows from there.
std::string daemon_now(const driver::SendOutcome& out, std::string_view then) {
  if (auto silent = client::daemon_silent()) return *silent + "; once it answers, " + std::string(then);
  if (out.daemon_down) return "the daemon is not running now: start it with `qel node start`, then " + std::string(then);
  return "a daemon answers here again now: " + std::string(then);
}

// The failure as the link to the daemon gave it, after the words that say what it means.
std::string link_detail(const std::string& text) { return text.empty() ? "" : " (the link to it: " + text + ")"; }

// A node pruned here, and the way back the prune named.
std::string pruned_here_line(const std::string& t, const driver::SendOutcome& out) {
  const bool several = out.text.find(", ") != std::string::npos;
  return "WAN_FAIL:" + t + " — this node pruned the node " + t + " is on (" + short_id(out.node) + "…) from " +
         (several ? "subnets " : "subnet ") + out.text +
         " with `qel subnet prune`, so it neither lists that node nor connects to it: nothing was sent and nothing is "
         "queued. To list it here again, " + prune_way_back(several ? "<subnet>" : out.text) + "; then send again";
}

// No endpoint here took it and no daemon was there to look for it elsewhere: why, and
// the way on.
std::string no_daemon_line(const std::string& t, const driver::SendOutcome& out) {
  if (auto silent = client::daemon_silent())
    return "WAN_FAIL:" + t + " — no endpoint on this node took the message, and finding " + t +
           " on another node takes this node's daemon: " + *silent +
           "; nothing was sent and nothing is queued — send again once it answers";
  const std::string why = out.stopped_here ? "was stopped with `qel node stop` (a send does not start it again)"
                                           : "could not be reached";
  const std::string step = out.daemon_down ? "start it with `qel node start`, then send again"
                                           : "a daemon answers here now: send again";
  return "WAN_FAIL:" + t + " — no endpoint on this node took the message, and finding " + t +
         " on another node takes this node's daemon, which " + why + ": nothing was sent and nothing is queued; " +
         step + (out.text.empty() ? "" : " (" + out.text + ")");
}

// A failure with no word of the message says that nothing went.
std::string nothing_sent(const std::string& text) {
  // That node answers, so nothing says its node is down: the stream never opened.
  if (net::nethost::names_no_stream(text))
    return ": nothing was sent and nothing is queued; send again once what this node is sending it goes through";
  auto step = unanswered_peer_step(text, "nothing was sent and nothing is queued", "send again");
  if (!step.empty() || text.find("nothing was sent") != std::string::npos) return step;
  return " (nothing was sent)";
}

}  // namespace

CrossNodeVerdict cross_node_verdict(const std::string& t, const driver::SendOutcome& out) {
  using K = driver::SendOutcome::Kind;
  const std::string at = answered_address(t, out.node_name.empty() ? out.node : out.node_name);
  // A message that went out unanswered may still arrive: a second send is a second copy.
  const std::string look = "check there before sending it again, or it may arrive twice";
  switch (out.kind) {
    case K::Sent:
      if (out.text == "delivered") return {"SENT(WAN):" + at, SendClass::Done};
      return {"SENT(WAN):" + at + " (" + out.text + ")", SendClass::Done};
    case K::Refused: return {"WAN_REFUSED:" + at + " — the receiver denied the message (access gate)", SendClass::Refused};
    case K::NoPerch: return {no_perch_line(t, out), SendClass::Unreachable};
    case K::Unconfirmed:
      if (store::revocation::names_revocation(out.text))
        return {"WAN_UNCONFIRMED:" + at + " — delivery not confirmed: the message went out, then that node shut this "
                    "node out (" + out.text + "), so it may or may not have taken it: check there whether it "
                    "arrived; `qel subnet status` says how this node comes back",
                SendClass::Refused};
      // That node was heard on its connection and took the whole message in: nothing
      // says it is offline or of an older build, only that its word came too late.
      if (out.heard)
        return {"WAN_UNCONFIRMED:" + at +
                    " — delivery not confirmed (that node was heard on its connection, but its acknowledgement of the "
                    "message did not come back in time): the message went out whole and may have reached that node; " +
                    look,
                SendClass::Refused};
      return {"WAN_UNCONFIRMED:" + at +
                  " — delivery not confirmed (peer did not ack; it may be offline or on an old version): the message "
                  "went out and may have reached that node; " + look,
              SendClass::Refused};
    case K::PeerSilent:
      if (out.record_bytes > wire::kOlderFirstRecordMax) return {silent_large_line(at, out), SendClass::Refused};
      return {"WAN_PEER_SILENT:" + at +
                  " - the message went out, but that node did not answer within the reply budget, so delivery is NOT "
                  "confirmed: it may still arrive there, once, when that node gets to it (it may be wedged or "
                  "overloaded); " + look,
              SendClass::Refused};
    case K::SeveralNodes: return {"AMBIGUOUS:" + t + " — " + out.text, SendClass::Refused};
    case K::NotListening:
    case K::OnThisNode: return {"NO_PERCH:" + t + " is not listening", SendClass::Unreachable};
    case K::OutOfReach: return {out_of_reach_line(t, out), SendClass::Unreachable};
    case K::Excluded:
      return {"EXCLUDED:" + t + " — this node holds evidence of " + t +
                  ", but your own visibility settings exclude it here; nothing is missing at the far end",
              SendClass::Refused};
    case K::NodeOffline:
      return {"WAN_FAIL:" + t + " — " + held_offline_words(out.text) +
                  ": nothing was sent and nothing is queued; send again once it lists online",
              SendClass::Refused};
    case K::PrunedHere: return {pruned_here_line(t, out), SendClass::Refused};
    case K::NoDaemon: return {no_daemon_line(t, out), SendClass::Refused};
    case K::LinkLost:
      return {"WAN_FAIL:" + at +
                  " — this node's daemon went away after the message was handed to it, so delivery is not confirmed: "
                  "it may have reached that node; " + daemon_now(out, look) + link_detail(out.text),
              SendClass::Refused};
    case K::DaemonLost:
      return {"WAN_FAIL:" + at +
                  " — this node's daemon went away before the message was handed to it, so nothing was sent and "
                  "nothing is queued; " + daemon_now(out, "send again") + link_detail(out.text),
              SendClass::Refused};
    case K::Cut: {
      auto step = unanswered_peer_step(out.text, "nothing was delivered and nothing is queued", "send again");
      if (step.empty()) step = ": nothing was delivered and nothing is queued; send again";
      return {"WAN_FAIL:" + at +
                  " — this node could not write the whole message to that node and cut it off on its way, and that "
                  "node keeps nothing of a message cut off" + step + " (the write: " + out.text + ")",
              SendClass::Refused};
    }
    case K::TooLarge:
      return {"WAN_TOO_LARGE:" + at + " — that node refused the message as too large (it takes a record of at most " +
                  out.text + " bytes): nothing was delivered; send a shorter message",
              SendClass::Refused};
    case K::Failed: break;
  }
  return {"WAN_FAIL:" + t + " — " + out.text + nothing_sent(out.text), SendClass::Refused};
}

namespace {


// Refused before any delivery: its line is printed, the class is the exit's.
using Step = qel::Result<void, SendClass>;

std::unexpected<SendClass> refuse(std::string_view line, SendClass c) { return std::unexpected(fail(line, c)); }

std::string_view window_of(const Send& req) {
  return req.active_only ? "active_only" : req.idle_only ? "idle_only" : "default";
}

// What one send carries from step to step.
struct Sending {
  explicit Sending(const Send& r) : req(r), target(r.target), local(local_id(r.target)) {
    if (auto here = endpoint_here(r.target)) pin(std::move(*here));
  }

  // The target is this node's own endpoint: it goes by the local road as its bare id
  // would, and to no other node.
  void pin(std::string endpoint) {
    target = std::move(endpoint);
    local = local_id(target);
    pinned = true;
  }

  const Send& req;
  std::string target;
  bool local;
  bool pinned = false;
  const std::filesystem::path vunery = store::perch::vunery_dir();
  const std::filesystem::path home = store::perch::home_dir();
  std::optional<std::string> session;  // the endpoint this command runs in
  std::string sender;
  std::string body;
  std::optional<std::string> own;  // the session, when it is an endpoint of this node
  std::string origin;
  std::optional<std::string> seal_token;
  std::optional<std::string> links;
  std::optional<std::string> msg_id;
  std::string text;
};

// A shell instance or a text that is no address: refused before a body is read, a
// daemon started or a route looked up.
Step check_target(const std::string& target) {
  // A shell instance takes texts on its own channel, never as a message: say which
  // command does it.
  if (auto cut = target.find("/shells/"); cut != std::string::npos && cut > 0 && cut + 8 < target.size())
    return refuse("SHELL_TARGET:" + target + ": a shell instance is not a message endpoint; type text into it with "
                      "`qel shell send " + target.substr(cut + 8) + " <text> --owner " + target.substr(0, cut) +
                      "` (nothing was sent)",
                  SendClass::Refused);
  if (auto invalid = invalid_target_line(target)) return refuse(*invalid, SendClass::Refused);
  // A node part that names no node of this one's subnets would be a guess at where to go.
  if (auto unknown = unknown_node_line(target)) return refuse(*unknown, SendClass::Refused);
  return {};
}

void find_sender(Sending& s) {
  s.session = roster::roster_identity();
  if (s.session && s.session->empty()) s.session.reset();
  if (s.req.from && !s.req.from->empty()) s.sender = *s.req.from;
  else if (s.session) s.sender = *s.session;
  else s.sender = fallback_sender();
}

// The body, bounded where it enters.
Step take_body(Sending& s, std::optional<std::string> given) {
  std::string raw = given ? std::move(*given) : read_body();
  if (raw.size() > live::kMaxBodyBytes)
    return refuse("TOO_LARGE:" + s.target + ": message body is " + std::to_string(raw.size()) +
                      " bytes; the limit is " + std::to_string(live::kMaxBodyBytes) + " (nothing was sent)",
                  SendClass::Refused);
  if (!proto::text::is_valid_utf8(raw))
    return refuse("NOT_UTF8:" + s.target +
                      ": the message is not UTF-8 text, so it cannot be delivered (nothing was sent)",
                  SendClass::Refused);
  s.body = std::string(proto::text::trim(raw));
  return {};
}

// Its own identity, and then the target's admission of it.
Step admit(Sending& s) {
  if (s.session && local_id(*s.session) && live::has_perch(*s.session)) s.own = *s.session;
  s.origin = s.own ? "agent" : "user";
  auto verdict = store::access::admit_message(s.target, "MSG", s.own ? std::optional<std::string_view>(*s.own)
                                                                     : std::nullopt);
  if (verdict == store::access::AdmitVerdict::Refused)
    return refuse("REFUSED:" + s.target + ": not delivered (nothing was spooled)", SendClass::Refused);
  return {};
}

// The attachments snapshotted, their lifetime, the seal, then the attachments'
// registration, each printed with its link.
Step take_attachments(Sending& s) {
  std::vector<std::string> typed;
  for (const auto& p : s.req.attachment) typed.push_back(p.string());
  auto files = snapshot_attachment(typed);
  if (!files) return refuse(files.error(), SendClass::Refused);
  std::uint64_t ttl_ms = kDefaultAttachmentTtlMs;
  if (s.req.ttl) {
    auto t = store::serving::parse_ttl_ms(*s.req.ttl);
    if (!t) return refuse("TTL_REFUSED: " + t.error() + " (nothing was sent)", SendClass::Refused);
    ttl_ms = *t;
  }
  if (s.req.seal) {
    auto sealed = sealed_send(s.target, s.session, s.req.subnet, s.body);
    if (!sealed) {
      // The ceremony's refusal, then the send's own line.
      proto::oneline::emit_lines(sealed.error());
      return std::unexpected(SendClass::Refused);
    }
    s.seal_token = std::move(*sealed);
  }
  auto refs = register_attachment(*files, ttl_ms, s.own, std::nullopt);
  if (!refs) return refuse(refs.error(), SendClass::Refused);
  for (const auto& r : *refs)
    proto::oneline::emit("ATTACHED:" + r.name + ": " + r.url + " (" + std::to_string(r.bytes) + " bytes, ttl " +
                   lifetime_text(ttl_ms) + ")");
  s.links = attachment_links(*refs);
  return {};
}

// The short id; a message goes without it when it cannot be had.
void assign_short_id(Sending& s) {
  if (s.body.empty()) return;
  const auto at = static_cast<std::int64_t>(platform::clock::now_ms());
  const auto reply_to = s.req.reply_to ? std::optional<std::string_view>(*s.req.reply_to) : std::nullopt;
  auto id = store::msgid::assign(s.home, s.target, s.sender, s.body, at, reply_to);
  if (id) s.msg_id = *id;
  else proto::oneline::emit("MSG_ID_WARN:" + s.target + ": " + id.error().text + " (delivered without a short-ID)");
}

// The text that is delivered: the body, as an event when it carries attributes or is a
// user's message.
void compose_text(Sending& s) {
  const Send& req = s.req;
  std::vector<ev::AttrRef> attrs{{"from", s.sender}};
  if (req.json_payload) attrs.emplace_back("json", *req.json_payload);
  if (s.seal_token) attrs.emplace_back("seal", *s.seal_token);
  if (s.msg_id) attrs.emplace_back("msg-id", *s.msg_id);
  if (req.reply_to) attrs.emplace_back("reply-to", *req.reply_to);
  if (s.links) attrs.emplace_back("attachments", *s.links);
  bool restamped = false;
  std::string_view type = ev::type_msg;
  if (req.user_msg && !s.body.empty()) {
    // A gateway speaks for its people; any other endpoint, or one whose kind does not
    // read, is not a user.
    std::optional<proto::EndpointType> kind;
    if (s.own) kind = perch_endpoint_type(*s.own).value_or(proto::EndpointType{});
    type = ev::event_type_for(true, kind);
    restamped = type != ev::type_user_msg;
  }
  if (s.body.empty()) s.text.clear();
  else if (attrs.size() > 1) s.text = ev::write_event(type, std::span<const ev::AttrRef>(attrs), s.body);
  else if (type == ev::type_user_msg) s.text = ev::user_msg_event(s.sender, s.body);
  else s.text = s.body;
  if (restamped)
    proto::oneline::emit("USER_MSG_RESTAMP:" + s.target + ": sender is not a user-backed origin — delivered as plain msg");
}

// The sender's journal line, before the delivery.
void journal(const Sending& s) {
  if (!s.text.empty()) append_io_event(s.own ? *s.own : s.sender, "MSG_OUT", s.target, s.text);
}

using IK = client::nethost::InjectOutcome::Kind;

// Force-native: the translation binary or nothing.
SendClass deliver_native(const Sending& s) {
  const std::string& target = s.target;
  const std::string tail = "; --force-native is binary-or-nothing (not spooled)";
  if (s.text.empty())
    return fail("FORCE_NATIVE_UNDELIVERED:" + target +
                    ": empty message (leg=empty) — --force-native is binary-or-nothing (not spooled)",
                SendClass::Refused);
  if (!client::is_running()) {
    const auto silent = client::daemon_silent();
    return fail("FORCE_NATIVE_UNDELIVERED:" + target + ": " +
                    (silent ? *silent + " — no broker to inject through"
                            : std::string("daemon not running — no broker to inject through")) +
                    " (leg=cli-gate-no-daemon)" + tail,
                SendClass::Refused);
  }
  auto r = s.local ? client::nethost::inject_message(target, s.sender, s.text, s.vunery, true)
                   : client::nethost::InjectOutcome{};
  if (r.kind == IK::Delivered) return done(with_seal_suffix("SENT:" + target, s.seal_token));
  if (r.kind == IK::Unreachable)
    return fail("FORCE_NATIVE_UNDELIVERED:" + target +
                    ": not a broker-hosted controllable endpoint, or the broker was unreachable "
                    "(leg=cli-gate-not-hosted)" + tail,
                SendClass::Refused);
  if (r.spool_deferred)
    return fail("FORCE_NATIVE_UNDELIVERED:" + target +
                    ": broker spooled — endpoint is ACTIVE (mid-turn, no idle inject window) "
                    "(leg=broker-spooled-active)" + tail,
                SendClass::Refused);
  return fail("FORCE_NATIVE_UNDELIVERED:" + target +
                  ": broker spooled — no working translation binary (idle but faulted/absent, or no hosted "
                  "session) (leg=broker-spooled-no-binary)" + tail,
              SendClass::Refused);
}

// Injection through the broker. The daemon's seed ping is not asked first: a broker that
// cannot be reached answers the same as a daemon that is not running, and the ping would
// cost every send a round trip of its own.
std::optional<SendClass> deliver_injected(Sending& s) {
  if (!s.local || s.text.empty() || (s.req.active_only && !s.req.prefer_native)) return std::nullopt;
  auto r = client::nethost::inject_message(s.target, s.sender, s.text, s.vunery, s.req.prefer_native);
  if (r.kind != IK::Delivered) return std::nullopt;
  return done(with_seal_suffix("SENT:" + s.target, s.seal_token));
}

// The live listener or the spool on this node; none when it has no perch here.
std::optional<SendClass> deliver_here(Sending& s) {
  const Send& req = s.req;
  const std::string& target = s.target;
  DeliverOutcome out =
      !s.local ? (s.text.empty() ? DeliverOutcome::Nothing : DeliverOutcome::NoPerch)
               : live::deliver_local(target, s.sender, s.text, s.vunery, window_of(req), req.ephemeral);
  switch (out) {
    case DeliverOutcome::Live: return done(with_seal_suffix("SENT:" + target, s.seal_token));
    case DeliverOutcome::Spooled: {
      if (req.active_only) return done(with_seal_suffix("DEFERRED:" + target, s.seal_token));
      std::error_code ec;
      if (s.local && !s.text.empty() && std::filesystem::exists(store::perch::idle_marker_path(target), ec) &&
          client::is_running() && client::shellhost::drain_parked_messages_idle(target, s.vunery) > 0)
        return done(with_seal_suffix("SENT:" + target, s.seal_token));
      auto queued =
          done(with_seal_suffix(std::string(req.idle_only ? "QUEUED(idle-only)" : "QUEUED") + ":" + target, s.seal_token));
      // Whole in the spool, and that is all: what brings it on waits for the daemon.
      if (auto silent = client::daemon_silent())
        return fail("DAEMON_NOT_ANSWERING: " + *silent + "; the message waits whole in " + target +
                        "'s spool, and nothing else was done",
                    SendClass::Unreachable);
      return queued;
    }
    case DeliverOutcome::SpoolFailed:
      return fail("SPOOL_FAIL:" + target + ": the message could not be stored (nothing was spooled)",
                  SendClass::Refused);
    case DeliverOutcome::Nothing:
      return fail("EMPTY_MSG: refusing to send empty message to " + target, SendClass::Refused);
    case DeliverOutcome::NoPerch: break;
  }
  return std::nullopt;
}

// The broker's injection, then this node's listener or spool; none when the target has
// no perch here.
std::optional<SendClass> deliver_on_this_node(Sending& s) {
  if (auto sent = deliver_injected(s)) return sent;
  return deliver_here(s);
}

// The target's node, through this node's daemon; a target the route places on this node
// is delivered here after all.
SendClass cross_node(Sending& s) {
  auto link = driver::system_link();
  auto out = driver::daemon_call_send(*link, s.target, s.sender, s.text, s.own, s.origin);
  if (out.kind == driver::SendOutcome::Kind::NoDaemon) out.stopped_here = client::markers::stop_inhibited();
  // The verdict names the node that answered as the node listing does.
  if (proto::identity::parse_public_key_hex(out.node)) out.node_name = node_named_here(out.node);
  if (out.kind == driver::SendOutcome::Kind::OnThisNode) {
    s.pin(out.text);
    if (auto sent = deliver_on_this_node(s)) return *sent;
  }
  auto verdict = cross_node_verdict(s.req.target, out);
  if (verdict.cls == SendClass::Done) return done(verdict.line);
  return fail(verdict.line, verdict.cls);
}

// Force-native alone, or the first of the broker, this node and the target's node that
// takes the text.
SendClass deliver(Sending& s) {
  if (s.req.force_native) return deliver_native(s);
  if (auto sent = deliver_on_this_node(s)) return *sent;
  if (s.req.active_only)
    return fail("NO_PERCH:" + s.target + " is not listening (active-only stays local-only)", SendClass::Unreachable);
  // Named as this node's own, it is not looked for elsewhere.
  if (s.pinned) return fail("NO_PERCH:" + s.req.target + " is not listening", SendClass::Unreachable);
  return cross_node(s);
}

// The steps of one send in their order; a refusal ends it with its line printed.
qel::Result<SendClass, SendClass> send_message(const Send& req, std::optional<std::string> given_body) {
  QEL_TRY_VOID(check_target(req.target));
  Sending s(req);
  find_sender(s);
  QEL_TRY_VOID(take_body(s, std::move(given_body)));
  QEL_TRY_VOID(admit(s));
  QEL_TRY_VOID(take_attachments(s));
  assign_short_id(s);
  compose_text(s);
  journal(s);
  return deliver(s);
}

}  // namespace

void append_io_event(std::string_view session_id, std::string_view kind, std::string_view peer,
                     std::string_view text) {
  std::optional<std::string> msg_id;
  if (auto e = ev::parse_event(text))
    if (auto id = ev::attr(*e, "msg-id")) msg_id = std::string(*id);
  // Only an endpoint of this node has sinks; what a sender named by the machine or by
  // --from sent is kept in the command line's own log, so that this node can show it
  // again, and no perch is begun for a name that has none.
  if (!local_id(session_id) || !live::has_perch(session_id)) {
    if (kind != "MSG_OUT" || !msg_id) return;
    store::IoLogRow row;
    row.at_ms = platform::clock::now_ms();
    row.kind = std::string(kind);
    client::io::keep_payload(row, text);
    row.peer = std::string(peer);
    row.msg_id = std::move(msg_id);
    if (auto w = store::iolog::append(store::msgid::command_line_sent_dir(store::perch::home_dir()), row); !w)
      proto::oneline::emit("IO_SINK_WARN:sent-log: " + w.error().text);
    return;
  }
  client::io::IoEvent ev = client::io::new_row(session_id, kind, text);
  ev.peer = std::string(peer);
  ev.msg_id = std::move(msg_id);
  for (const auto& line : client::io::sink_event(ev)) proto::oneline::emit(line);
}

SendClass cmd_send(const Send& req, std::optional<std::string> given_body) {
  auto sent = send_message(req, std::move(given_body));
  return sent ? *sent : sent.error();
}

}  // namespace qel::cli
