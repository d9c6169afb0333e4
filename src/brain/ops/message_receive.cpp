#include "brain/ops/message_receive.hpp"

#include "brain/dispatch/feed.hpp"
#include "brain/feeds/registry_host.hpp"
#include "brain/proc/feed_context.hpp"
#include "client/pipe_names.hpp"
#include "client/web/web_proxy.hpp"
#include "client/shell/shell_consent.hpp"
#include "crypto/hashing.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "live/monic_about.hpp"
#include "net/registry/registry.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/threads.hpp"
#include "proto/addr.hpp"
#include "proto/event.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/context/helper_paths.hpp"
#include "store/context/helperline.hpp"
#include "store/db/msgid.hpp"
#include "store/db/spool.hpp"
#include "store/db/sqlite_conn.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/access/gate.hpp"
#include "store/access/recent_outbound.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/trust_warn.hpp"

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <thread>

namespace qel::brain {

namespace ev = proto::event;
namespace trustwarn = store::trustwarn;

std::string_view wan_outcome_text(WanDelivery d) {
  switch (d) {
    case WanDelivery::Live:
    case WanDelivery::Injected: return wire::wan_outcome::delivered;
    case WanDelivery::Spooled: return wire::wan_outcome::spooled;
    case WanDelivery::Duplicate: return wire::wan_outcome::duplicate;
    case WanDelivery::Refused: return wire::wan_outcome::refused;
    case WanDelivery::NoPerch:
    case WanDelivery::StoreHeld:
    case WanDelivery::StoreFailed: return wire::wan_outcome::no_perch;
  }
  return wire::wan_outcome::no_perch;
}

wire::WanReply wan_reply_of(WanDelivery d) {
  wire::WanReply r{std::string(wan_outcome_text(d))};
  if (d == WanDelivery::StoreHeld) r.detail = std::string(wire::wan_detail::store_held_stopped);
  if (d == WanDelivery::StoreFailed) r.detail = std::string(wire::wan_detail::store_failed);
  return r;
}

namespace {

constexpr auto kStoreWaitWithinAnswer = std::chrono::seconds(6);

std::optional<std::string> roster_label(std::string_view node) {
  for (const auto& r : store::roster::load().members)
    if (r.pubkey_hex == node && !proto::text::trim(r.label).empty()) return r.label;
  return std::nullopt;
}

// A gateway speaks with its user's authority: the known rows of the endpoint it names
// itself must show it on the node that really sent, typed "gateway".
bool wan_sender_is_gateway(const FeedContext& feed, std::string_view from, std::string_view sender_node) {
  if (from.empty()) return false;
  const auto host = feed.registry ? feed.registry : feeds::RegistryHost::shared(feed.node_id_hex);
  const auto gateway = proto::EndpointType::custom("gateway");
  for (const auto& row : host->rows_for_endpoint(from))
    if (row.node == sender_node && row.endpoint_type && proto::parse_endpoint_type(*row.endpoint_type) == gateway)
      return true;
  return false;
}

void helper_serve_declined(std::string_view target, std::string_view reason) {
  proto::oneline::emit("HELPER_SERVE_FOR: target=" + std::string(target) + " outcome=declined reason=" +
                       std::string(reason));
}

// One serve-for request per path to the sending node, in order; a served path's URL is
// recorded in the target's helper fetch log. Runs on a thread of its own; a stop leaves
// the paths not yet asked for.
void helper_serve(std::stop_token stop, std::vector<std::string> paths, std::filesystem::path home,
                  std::string sender_node, std::string target, std::filesystem::path dir,
                  std::optional<std::string> msg_id) {
  namespace wp = client::webproxy;
  const std::string broker = client::broker_socket_name();
  for (const auto& path : paths) {
    if (stop.stop_requested()) return;
    auto answer = wp::request_serve_for(broker, home, wp::FetchTarget{sender_node, sender_node}, path, target,
                                        86'400'000, msg_id);
    if (auto* u = std::get_if<wp::Unanswered>(&answer)) {
      proto::oneline::emit("HELPER_SERVE_FOR: path=" + path + " outcome=unanswered reason=" + u->text);
    } else if (auto* d = std::get_if<wp::Declined>(&answer)) {
      proto::oneline::emit("HELPER_SERVE_FOR: path=" + path + " outcome=" + (d->refused ? "refused" : "failed") +
                           " reason=" + d->message);
    } else {
      const auto& r = std::get<wp::Registered>(answer);
      store::HelperLine line{msg_id.value_or(""), path, r.url, platform::clock::now_ms()};
      if (auto a = store::helperline::append(dir, line); !a)
        proto::oneline::emit("HELPER_RECORD_WARN:" + path + ": " + a.error().text);
    }
  }
}

// A delivered user message that quotes absolute paths asks the sending node to serve
// them to the target; one without any is declined with the reason.
void helper_serve_notice(std::string_view target, std::string_view text, std::string_view sender_node,
                         const std::filesystem::path& dir) {
  auto e = ev::parse_event(text);
  if (!e) return helper_serve_declined(target, "the delivered body is not an envelope");
  if (e->type != "user-msg")
    return helper_serve_declined(target, "envelope type is " + e->type.value_or("<none>") + ", not a user-msg");
  auto paths = store::helperline::extract_paths(e->body, 5);
  if (paths.empty()) return helper_serve_declined(target, "the user's words quoted no absolute path");
  std::optional<std::string> msg_id;
  if (auto id = ev::attr(*e, "msg-id")) msg_id = std::string(*id);
  // Each request is bounded by its connection's deadlines: the process's crew may wait
  // for the one in hand.
  auto started = platform::threads::process_crew().start(
      "", [paths = std::move(paths), home = store::perch::home_dir(), sender = std::string(sender_node),
           to = std::string(target), dir, id = std::move(msg_id)](std::stop_token stop) mutable {
        helper_serve(stop, std::move(paths), std::move(home), std::move(sender), std::move(to), std::move(dir),
                     std::move(id));
      });
  if (!started) helper_serve_declined(target, "the requests could not start: " + started.error().text);
}

// Whom a warning would be about: only a rule let the sender in, the rule is not the
// target's own answer to that sender's knock, and the target holds no note about a
// sender it can name.
std::optional<trustwarn::WarnSender> warn_subject(const store::access::Admission& admitted,
                                                  const wire::WanMessage& m, std::string_view sender_node) {
  using store::access::AdmitVerdict;
  if (admitted.verdict != AdmitVerdict::ByRule && admitted.verdict != AdmitVerdict::BySubnetRule) return std::nullopt;
  // Approving their knock was deciding about them, whether or not a note came with it.
  if (admitted.provenance == store::RuleProvenance::KnockApprove) return std::nullopt;
  if (!m.sender_proven) return trustwarn::WarnSender::unproven(std::string(sender_node));
  if (live::has_sender_monic(store::perch::tracked_dir(), m.target, *m.sender_proven)) return std::nullopt;
  return trustwarn::WarnSender::proven(*m.sender_proven);
}

// The short id the sending node drew, filed here under the endpoint it reached, so that
// this node's message page and `msg show` find the message by it too.
void index_received(const wire::WanMessage& m, std::string_view sender, const std::filesystem::path& vunery,
                    std::int64_t at_ms) {
  auto e = ev::parse_event(m.body);
  if (!e) return;
  auto id = ev::attr(*e, "msg-id");
  if (!id || !store::msgid::is_valid_short_id(*id)) return;
  std::optional<std::string> reply_to;
  if (auto r = ev::attr(*e, "reply-to"); r && store::msgid::is_valid_short_id(*r)) reply_to = std::string(*r);
  store::msgid::MessageIdRow row{std::string(*id), m.target, std::string(sender), at_ms, std::move(reply_to)};
  auto put = store::msgid::record(vunery.parent_path(), row);
  if (!put) proto::oneline::emit("MSG_ID_WARN:" + m.target + ": " + put.error().text + " (no page for " + row.short_id + ")");
}

// A user message from a node that may not speak for a user is handed on as a plain one,
// keeping the ids that find it again and the one it answers.
std::string as_plain_msg(const ev::ParsedEvent& e) {
  std::vector<ev::AttrRef> kept;
  for (std::string_view name : {"msg-id", "reply-to"})
    if (auto v = ev::attr(e, name)) kept.emplace_back(name, *v);
  return ev::msg_event_with_attrs(ev::from_attr(e).value_or(""), std::span<const ev::AttrRef>(kept), e.body);
}

// The target's recorded session, when it has one: markers live in it.
std::optional<std::string> session_of(const std::filesystem::path& dir) {
  auto info = store::info_json::read(dir);
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

}  // namespace

std::string wan_seen_key(const wire::WanMessage& m) {
  // The id alone would make a different message that happens to reuse it (a counter put
  // back, two senders that drew one value) a "duplicate" nobody ever received.
  std::string what = m.from;
  what.push_back('\0');
  what += m.body;
  return m.op_id + "#" + crypto::hashing::sha256_hex(what).substr(0, 32);
}

void deliver_trust_warning(std::string_view warning, std::string_view target, std::string_view sender_node,
                           const std::filesystem::path& dir, const std::filesystem::path& vunery,
                           const trustwarn::WarnSender& subject, const std::optional<std::string>& session) {
  constexpr std::string_view from = "qel-access";
  bool delivered = live::push_frame(target, from, warning, vunery) ||
                   client::nethost::inject_message(target, from, warning, vunery, false).kind ==
                       client::nethost::InjectOutcome::Kind::Delivered;
  if (!delivered) {
    if (auto r = store::spool::enqueue(dir, from, warning); !r) {
      proto::oneline::emit("TRUST_WARNING_UNDELIVERED to " + std::string(target) + " about " +
                           std::string(sender_node) + ": the message was delivered WITHOUT its warning");
      return;
    }
  }
  if (session) trustwarn::mark_warned(*session, subject);
}

std::string shown_sender(std::string_view from, std::string_view sender_node) {
  auto label = roster_label(sender_node);
  if (from.empty()) return net::registry::display_name(sender_node, label);
  const std::string node = label ? *label : net::registry::short_id(sender_node);
  // A sender that already names the node it really came from is not named twice.
  if (from.size() > node.size() && from.ends_with(node) && from[from.size() - node.size() - 1] == '@')
    return std::string(from);
  return std::string(from) + "@" + node;
}

WanDelivery deliver_wan_message(const wire::WanMessage& m, std::string_view sender_node,
                                const std::filesystem::path& vunery, const FeedContext& feed) {
  // The sender waits at most 10 s for the answer. A store whose holder is stopped is
  // given up on in time for it to hear "no_perch" and know nothing was taken, rather
  // than go unanswered while the message is stored later.
  const store::WaitBound bound(std::chrono::steady_clock::now() + kStoreWaitWithinAnswer);
  const auto now = platform::clock::now_ms();
  // The target names a directory here: only a well-formed endpoint id can.
  if (!proto::addr::check_endpoint_id(m.target)) return WanDelivery::NoPerch;
  const bool reply = store::access::is_reply_to_recent_outbound(m.target, sender_node, now);
  std::optional<std::string_view> proven, origin;
  if (m.sender_proven) proven = *m.sender_proven;
  if (m.sender_origin) origin = *m.sender_origin;
  const auto admitted = store::access::admit_delivery_by(m.target, sender_node, "MSG", reply, proven, origin);
  if (admitted.verdict == store::access::AdmitVerdict::Refused) return WanDelivery::Refused;
  if (m.sender_proven)
    store::contacts::record_contact(store::ContactDirection::Inbound, *m.sender_proven, sender_node, now);
  if (!live::has_perch(m.target)) return WanDelivery::NoPerch;
  const auto dir = store::perch::endpoint_dir_in(vunery, m.target);
  // A spool that cannot be read or written takes nothing: the sender hears so and why,
  // and this log the whole account.
  const auto not_stored = [&](std::string_view tag, const store::DbError& e) {
    proto::oneline::emit(std::string(tag) + m.target + ": " + e.text() + " — answered no_perch, nothing was spooled");
    // A stopped holder keeps the spool's write lock until it runs again, however long one waits.
    const bool held = e.busy() && store::stopped_writer_of(dir / "spool.db").has_value();
    return held ? WanDelivery::StoreHeld : WanDelivery::StoreFailed;
  };
  const std::string seen_key = wan_seen_key(m);
  auto seen = store::spool::wan_seen(dir, seen_key);
  if (!seen) return not_stored("SPOOL_READ_FAIL:", seen.error());
  if (*seen) return WanDelivery::Duplicate;

  std::string text = m.body;
  if (!wan_sender_is_gateway(feed, m.from, sender_node)) {
    if (auto e = ev::parse_event(m.body); e && e->type == "user-msg")
      text = as_plain_msg(*e);
  }
  text = ev::strip_reserved_attrs(std::move(text));
  const std::string sender = shown_sender(m.from, sender_node);

  // A rule-admitted stranger's message carries the warning once per session of the
  // target; without a recorded session there is nowhere to remember it, so every one does.
  const auto subject = warn_subject(admitted, m, sender_node);
  const auto session = subject ? session_of(dir) : std::nullopt;
  bool warning_included = false;
  if (subject && (!session || trustwarn::should_warn(*session, *subject))) {
    const auto w = trustwarn::warning_text(*subject, trustwarn::read_override(m.target));
    auto rebuilt = live::msg_event_with_warning(m.target, sender, text, w);
    if (rebuilt.rebuilt) {
      text = std::move(rebuilt.text);
      warning_included = true;
    } else {
      // A text that cannot carry it (a gateway's user message) is preceded by it instead.
      deliver_trust_warning(w, m.target, sender_node, dir, vunery, *subject, session);
    }
  }

  WanDelivery out;
  // A listener took this copy before, but this node died before it answered: the
  // sender's copy again is the same message.
  if (auto taken = store::spool::was_taken_live(dir, sender, text); taken && *taken) {
    (void)store::spool::record_wan_seen(dir, seen_key);
    out = WanDelivery::Duplicate;
  } else if (live::push_frame(m.target, sender, text, vunery)) {
    (void)store::spool::record_wan_seen(dir, seen_key);
    out = WanDelivery::Live;
  } else if (client::nethost::inject_message(m.target, sender, text, vunery, false, true).kind ==
             client::nethost::InjectOutcome::Kind::Delivered) {
    (void)store::spool::record_wan_seen(dir, seen_key);
    out = WanDelivery::Injected;
  } else {
    auto inserted = store::spool::enqueue_wan_once(dir, sender, text, seen_key);
    if (!inserted) out = not_stored("SPOOL_INSERT_FAIL:", inserted.error());
    else out = *inserted ? WanDelivery::Spooled : WanDelivery::Duplicate;
  }
  if (out == WanDelivery::Live || out == WanDelivery::Injected || out == WanDelivery::Spooled ||
      out == WanDelivery::Duplicate)
    index_received(m, sender, vunery, static_cast<std::int64_t>(now));
  if (warning_included && session &&
      (out == WanDelivery::Live || out == WanDelivery::Injected || out == WanDelivery::Spooled ||
       out == WanDelivery::Duplicate))
    trustwarn::mark_warned(*session, *subject);
  helper_serve_notice(m.target, text, sender_node, dir);
  return out;
}

namespace {

// The tests' hold on intake: while the file QEL_TEST_WAN_INTAKE_HOLD names exists, a
// message stream waits before it is read, as one would behind streams that hold every
// slot (two minutes at most), after writing that name with ".waiting-<stream id>" added,
// so that a test tells the message's stream from the mesh's own.
void test_intake_hold(std::uint64_t stream_id) {
  static const char* const path = std::getenv("QEL_TEST_WAN_INTAKE_HOLD");
  if (!path || !*path) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  (void)platform::fs::write_file(std::string(path) + ".waiting-" + std::to_string(stream_id), "waiting\n");
  while (std::filesystem::exists(path, ec) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

WorkerOutcome feed_wan(dispatch::StreamCall& call) {
  test_intake_hold(call.row.stream_id);
  const std::string peer = call.row.remote_id_hex;
  // Without the brain's context the state home's stands in, as for the perch root.
  const auto feed = call.feed ? call.feed : FeedContext::open(std::string());
  const auto& vunery = feed->vunery_dir;
  return dispatch::run_feed(call.conn, call.row.stream_id, "wan feed: {} record(s)",
                            [&](std::string_view line) -> std::optional<dispatch::Acted> {
                              auto m = wire::WanMessage::from_json_line(dispatch::trim_json_ws(line));
                              if (!m) return std::nullopt;
                              auto d = deliver_wan_message(*m, peer, vunery, *feed);
                              return dispatch::Acted{wire::ndjson::encode_wan_reply(wan_reply_of(d))};
                            });
}

}  // namespace qel::brain
