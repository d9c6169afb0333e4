#include "cli/commands/send/cmd_send.hpp"

#include <unistd.h>

#include "cli/commands/send/attachment.hpp"
#include "cli/commands/send/sealed_send.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/route/driver.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "cli/route/roster_identity.hpp"
#include "client/daemon_control.hpp"
#include "client/shell/shell_consent.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "store/db/registry.hpp"
#include "platform/clock.hpp"
#include "platform/threads.hpp"
#include "proto/addr.hpp"
#include "proto/event.hpp"
#include "proto/text.hpp"
#include "store/access/gate.hpp"
#include "store/iolog/iolog.hpp"
#include "store/identity/machine_id.hpp"
#include "store/db/msgid.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/serving.hpp"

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
  write_one_line(line);
  return c;
}

SendClass cross_node(const Send& req, std::string_view sender, const std::optional<std::string>& own,
                     std::string_view origin, std::string_view text) {
  const std::string& t = req.target;
  auto link = driver::system_link();
  auto out = driver::daemon_call_send(*link, t, sender, text, own, std::string(origin));
  using K = driver::SendOutcome::Kind;
  const std::string at = t + "@" + out.node;
  switch (out.kind) {
    case K::Sent:
      if (out.text == "delivered") return done("SENT(WAN):" + at);
      return done("SENT(WAN):" + at + " (" + out.text + ")");
    case K::Refused:
      return fail("WAN_REFUSED:" + at + " — the receiver denied the message (access gate)", SendClass::Refused);
    case K::NoPerch:
      return fail("WAN_NO_PERCH:" + t + " — no perch on " + out.node +
                      " (stale route? the endpoint may have moved or stopped)",
                  SendClass::Unreachable);
    case K::Unconfirmed:
      return fail("WAN_UNCONFIRMED:" + at +
                      " — delivery not confirmed (peer did not ack; it may be offline or on an old version)",
                  SendClass::Refused);
    case K::PeerSilent:
      return fail("WAN_PEER_SILENT:" + at +
                      " - the node accepted the message and never answered within the reply budget; delivery is "
                      "NOT confirmed (that node may be wedged or overloaded)",
                  SendClass::Refused);
    case K::SeveralNodes:
      return fail("AMBIGUOUS:" + t + " — " + out.text, SendClass::Refused);
    case K::NotListening:
      return fail("NO_PERCH:" + t + " is not listening", SendClass::Unreachable);
    case K::Excluded:
      return fail("EXCLUDED:" + t + " — this node holds evidence of " + t +
                      ", but your own visibility settings exclude it here; nothing is missing at the far end",
                  SendClass::Refused);
    case K::Failed:
      break;
  }
  return fail("WAN_FAIL:" + t + " — " + out.text, SendClass::Refused);
}

}  // namespace

void append_io_event(std::string_view session_id, std::string_view kind, std::string_view peer,
                     std::string_view text) {
  auto vunery = store::perch::vunery_dir();
  store::IoLogRow row;
  row.at_ms = platform::clock::now_ms();
  row.kind = std::string(kind);
  row.payload = std::string(text);
  row.peer = std::string(peer);
  if (auto e = ev::parse_event(text))
    if (auto id = ev::attr(*e, "msg-id")) row.msg_id = std::string(*id);
  std::optional<std::uint64_t> seq;
  if (local_id(session_id)) {
    auto r = store::iolog::append(store::perch::endpoint_dir_in(vunery, session_id), row);
    if (r) seq = *r;
    else write_one_line("IO_SINK_WARN:io-log: " + r.error().text);
    client::shelllink::sink_io_event(vunery, session_id, row, seq);
  }
}

SendClass cmd_send(const Send& req, std::optional<std::string> given_body) {
  const std::string& target = req.target;
  // A shell instance takes texts on its own channel, never as a message: say which
  // command does it before anything is read, spooled or started.
  if (auto cut = target.find("/shells/"); cut != std::string::npos && cut > 0 && cut + 8 < target.size())
    return fail("SHELL_TARGET:" + target + ": a shell instance is not a message endpoint; type text into it with "
                    "`qel shell send " + target.substr(cut + 8) + " <text> --owner " + target.substr(0, cut) +
                    "` (nothing was sent)",
                SendClass::Refused);
  // A target that is no address is refused as such, before a body is read, a daemon
  // started or a route looked up.
  if (auto invalid = invalid_target_line(target)) return fail(*invalid, SendClass::Refused);
  // What the delivery to a local target can do before the text exists runs meanwhile;
  // its effects still come in their order (the push, then the spool).
  const bool local = local_id(target);
  const auto vunery = store::perch::vunery_dir();
  const auto home = store::perch::home_dir();
  // Its thread first opens the short-id index, while this one finds the sender, then
  // reads its turns of the perch records for that lookup (declared first, the index
  // and the share outlive the thread). Only an index already there is opened ahead: a
  // new one is made by the assignment, after admission.
  roster::ScanShare scan;
  platform::threads::Handoff<std::optional<store::Connection>> index_ahead;
  std::optional<live::PreparedDelivery> ahead;
  if (local && !req.force_native) {
    std::string_view w = req.active_only ? "active_only" : req.idle_only ? "idle_only" : "default";
    ahead.emplace(target, vunery, w, [&scan, &index_ahead, &home] {
      std::optional<store::Connection> index;
      try {
        index = store::msgid::open_existing_for_assign(home);
      } catch (...) {
        // Out of memory: the assignment opens the index itself.
      }
      index_ahead.give(std::move(index));
      scan.help();
    });
  }
  const bool index_given = ahead && ahead->started();
  // 1. Sender.
  std::optional<std::string> session = roster::roster_identity(&scan);
  if (session && session->empty()) session.reset();
  std::string sender;
  if (req.from && !req.from->empty()) sender = *req.from;
  else if (session) sender = *session;
  else sender = fallback_sender();

  // 2. Body, bounded where it enters.
  std::string raw = given_body ? std::move(*given_body) : read_body();
  if (raw.size() > live::kMaxBodyBytes)
    return fail("TOO_LARGE:" + target + ": message body is " + std::to_string(raw.size()) +
                    " bytes; the limit is " + std::to_string(live::kMaxBodyBytes) + " (nothing was sent)",
                SendClass::Refused);
  if (!proto::text::is_valid_utf8(raw))
    return fail("NOT_UTF8:" + target + ": the message is not UTF-8 text, so it cannot be delivered (nothing was sent)",
                SendClass::Refused);
  std::string body(proto::text::trim(raw));

  // 3. Own identity.
  std::optional<std::string> own;
  if (session && local_id(*session) && live::has_perch(*session)) own = *session;
  std::string origin = own ? "agent" : "user";

  // 4. Admission.
  auto verdict = store::access::admit_message(target, "MSG", own ? std::optional<std::string_view>(*own)
                                                                 : std::nullopt);
  if (verdict == store::access::AdmitVerdict::Refused)
    return fail("REFUSED:" + target + ": not delivered (nothing was spooled)", SendClass::Refused);

  // 5. Attachments, lifetime, seal, registration.
  std::vector<std::string> typed;
  for (const auto& p : req.attachment) typed.push_back(p.string());
  auto files = snapshot_attachment(typed);
  if (!files) return fail(files.error(), SendClass::Refused);
  std::uint64_t ttl_ms = kDefaultAttachmentTtlMs;
  if (req.ttl) {
    auto t = store::serving::parse_ttl_ms(*req.ttl);
    if (!t) return fail("TTL_REFUSED: " + t.error() + " (nothing was sent)", SendClass::Refused);
    ttl_ms = *t;
  }
  std::optional<std::string> seal_token;
  if (req.seal) {
    auto sealed = sealed_send(target, session, req.subnet, body);
    if (!sealed) {
      print_stderr(sealed.error() + "\n");
      return SendClass::Refused;
    }
    seal_token = std::move(*sealed);
  }
  auto refs = register_attachment(*files, ttl_ms, own, std::nullopt);
  if (!refs) return fail(refs.error(), SendClass::Refused);
  for (const auto& r : *refs)
    write_one_line("ATTACHED:" + r.name + ": " + r.url + " (" + std::to_string(r.bytes) + " bytes, ttl " +
                   std::to_string(ttl_ms) + "ms)");
  std::optional<std::string> links = attachment_links(*refs);

  // 6. Short id.
  std::optional<std::string> msg_id;
  if (!body.empty()) {
    const auto at = static_cast<std::int64_t>(platform::clock::now_ms());
    const auto reply_to = req.reply_to ? std::optional<std::string_view>(*req.reply_to) : std::nullopt;
    std::optional<store::Connection> index;
    if (index_given) index = std::move(index_ahead.take());
    auto id = index ? store::msgid::assign_on(*index, target, sender, body, at, reply_to)
                    : store::msgid::assign(home, target, sender, body, at, reply_to);
    if (id) msg_id = *id;
    else write_one_line("MSG_ID_WARN:" + target + ": " + id.error().text + " (delivered without a short-ID)");
  }

  // 7-9. The text.
  std::vector<ev::AttrRef> attrs{{"from", sender}};
  if (req.json_payload) attrs.emplace_back("json", *req.json_payload);
  if (seal_token) attrs.emplace_back("seal", *seal_token);
  if (msg_id) attrs.emplace_back("msg-id", *msg_id);
  if (req.reply_to) attrs.emplace_back("reply-to", *req.reply_to);
  if (links) attrs.emplace_back("attachments", *links);
  bool restamped = false;
  std::string_view type = ev::type_msg;
  if (req.user_msg && !body.empty()) {
    std::optional<proto::EndpointType> kind;
    if (own) kind = proto::EndpointType{};
    type = ev::event_type_for(true, kind);
    restamped = type != ev::type_user_msg;
  }
  std::string text;
  if (body.empty()) text.clear();
  else if (attrs.size() > 1) text = ev::write_event(type, std::span<const ev::AttrRef>(attrs), body);
  else if (type == ev::type_user_msg) text = ev::user_msg_event(sender, body);
  else text = body;
  if (restamped)
    write_one_line("USER_MSG_RESTAMP:" + target + ": sender is not a user-backed origin — delivered as plain msg");
  // With the delivery's thread, the sender's journal line is written beside the spooling
  // (there, or here after it when that thread is still busy); the broker, which takes
  // only live endpoints, has none.
  auto journal = [&] { append_io_event(own ? *own : sender, "MSG_OUT", target, text); };
  const bool journal_beside = !text.empty() && ahead && ahead->started();
  if (!text.empty() && !journal_beside) journal();

  std::string window(req.active_only ? "active_only" : req.idle_only ? "idle_only" : "default");
  using IK = client::nethost::InjectOutcome::Kind;

  // Force-native: the translation binary or nothing.
  if (req.force_native) {
    const std::string tail = "; --force-native is binary-or-nothing (not spooled)";
    if (text.empty())
      return fail("FORCE_NATIVE_UNDELIVERED:" + target +
                      ": empty message (leg=empty) — --force-native is binary-or-nothing (not spooled)",
                  SendClass::Refused);
    if (!client::is_running())
      return fail("FORCE_NATIVE_UNDELIVERED:" + target +
                      ": daemon not running — no broker to inject through (leg=cli-gate-no-daemon)" + tail,
                  SendClass::Refused);
    auto r = local ? client::nethost::inject_message(target, sender, text, vunery, true)
                   : client::nethost::InjectOutcome{};
    if (r.kind == IK::Delivered) return done(with_seal_suffix("SENT:" + target, seal_token));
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

  // 1. Injection through the broker. The daemon's seed ping is not asked first: a
  // broker that cannot be reached answers the same as a daemon that is not running, and
  // the ping would cost every send a round trip of its own.
  if (local && !text.empty() && (!req.active_only || req.prefer_native)) {
    auto r = client::nethost::inject_message(target, sender, text, vunery, req.prefer_native);
    if (r.kind == IK::Delivered) {
      if (journal_beside) journal();  // the endpoint went live since the delivery began
      return done(with_seal_suffix("SENT:" + target, seal_token));
    }
  }
  // 2. The live listener or the spool on this node.
  DeliverOutcome out = !local ? (text.empty() ? DeliverOutcome::Nothing : DeliverOutcome::NoPerch)
                       : ahead ? ahead->finish(sender, text, req.ephemeral,
                                               journal_beside ? std::function<void()>(journal) : nullptr)
                               : live::deliver_local(target, sender, text, vunery, window, req.ephemeral);
  switch (out) {
    case DeliverOutcome::Live:
      return done(with_seal_suffix("SENT:" + target, seal_token));
    case DeliverOutcome::Spooled: {
      if (req.active_only) return done(with_seal_suffix("DEFERRED:" + target, seal_token));
      std::error_code ec;
      if (local && !text.empty() && std::filesystem::exists(store::perch::idle_marker_path(target), ec) &&
          client::is_running() && client::shellhost::drain_parked_messages_idle(target, vunery) > 0)
        return done(with_seal_suffix("SENT:" + target, seal_token));
      return done(with_seal_suffix(std::string(req.idle_only ? "QUEUED(idle-only)" : "QUEUED") + ":" + target, seal_token));
    }
    case DeliverOutcome::SpoolFailed:
      return fail("SPOOL_FAIL:" + target + ": the message could not be stored (nothing was spooled)",
                  SendClass::Refused);
    case DeliverOutcome::Nothing:
      return fail("EMPTY_MSG: refusing to send empty message to " + target, SendClass::Refused);
    case DeliverOutcome::NoPerch:
      break;
  }
  if (req.active_only)
    return fail("NO_PERCH:" + target + " is not listening (active-only stays local-only)", SendClass::Unreachable);
  return cross_node(req, sender, own, origin, text);
}

}  // namespace qel::cli
