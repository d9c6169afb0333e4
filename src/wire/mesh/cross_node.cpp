/*
 * Sorts an inbound stream by its first JSON value, and reads and writes cross-node messages and
 * their replies as lines. classify_stream lets the text of "kind" decide and looks at member names
 * only when there is no such text. Each record type has one static field table that both its
 * writer and its reader go through, so a field is changed in one place. The size check works on
 * text already encoded, and its refusal is an ordinary WanReply.
 */
#include "wire/mesh/cross_node.hpp"

#include <array>

#include "platform/result.hpp"
#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"
#include "wire/mesh/notif_row.hpp"

namespace qel::wire {

using proto::json::field;
using proto::json::RecordDef;
using R = proto::json::Read;
using W = proto::json::Write;

namespace {

// Indexed by the enumerator's value, so order and count must follow StreamKind: Registry is 4 and
// picks the fifth name. "Unknown" must stay last, as stream_kind_name falls back to the last
// entry.
constexpr std::array<std::string_view, 18> kind_names = {
    "Sync",     "Update", "Notif", "WanMsg",   "Registry", "Attach", "Rest",   "ShellLink", "ServeProbe",
    "DigestPull", "Knock", "Fork", "Presence", "Redeem",   "Seal",   "Answer", "Web",       "Unknown"};

// The kind text decides alone (every line a notice push writes is a notice stream's), except for "request", whose variants are told apart
// by their members in a fixed order.
StreamKind by_kind_text(std::string_view kind, const proto::json::JsonValue& obj) {
  auto has = [&](const char* name) { return proto::json::has_member(obj, name); };
  // Tested first, so a text the notice test accepts never reaches the comparisons below.
  if (is_notif_record_kind(kind)) return StreamKind::Notif;
  if (kind == "web" || kind == "serve_for") return StreamKind::Web;
  if (kind == "fork") return StreamKind::Fork;
  if (kind == "seal" || kind == "seal_enrollment") return StreamKind::Seal;
  if (kind == "query" || kind == "status_query") return StreamKind::Update;
  if (kind == "knock") return StreamKind::Knock;
  if (kind == "redeem") return StreamKind::Redeem;
  if (kind == "presence") return StreamKind::Presence;
  if (kind == "knock-answer") return StreamKind::Answer;
  // The first match wins: a request with both "sync_id" and "session_id" is Sync, and one with
  // "endpoint", "event" and "digest_pull" is Rest. A new variant must be placed with its overlaps
  // in mind.
  if (kind == "request") {
    if (has("sync_id")) return StreamKind::Sync;
    if (has("session_id")) return StreamKind::Attach;
    if (has("endpoint") && has("event")) return StreamKind::Rest;
    if (has("owner") && has("shell_ref")) return StreamKind::ShellLink;
    if (has("serve_probe")) return StreamKind::ServeProbe;
    if (has("endpoint") && has("digest_pull")) return StreamKind::DigestPull;
  }
  // A "request" with none of these marks ends here too; its other members get no second look in
  // classify_stream.
  return StreamKind::Unknown;
}

template <class T>
qel::Result<T, proto::json::Error> read_line(std::string_view line) {
  return proto::json::parse_record<T>(line);
}

}  // namespace

std::string_view stream_kind_name(StreamKind k) {
  auto i = static_cast<std::size_t>(k);
  return i < kind_names.size() ? kind_names[i] : kind_names.back();
}

StreamKind classify_stream(const proto::json::JsonValue& first) {
  using proto::json::has_member;
  if (proto::json::kind_of(first) != proto::json::Kind::Object) return StreamKind::Unknown;
  // Any text found here settles the kind, even as Unknown. A "kind" that yields no text falls
  // through to the member tests.
  if (auto kind = proto::json::member(first, "kind"))
    if (auto text = proto::json::string_of(*kind)) return by_kind_text(*text, first);
  if (has_member(first, "target") && has_member(first, "op_id")) return StreamKind::WanMsg;
  // The two alternatives match the two shapes of RegistryFeedRecord: an endpoint row, or a node
  // label.
  if (has_member(first, "subnet") &&
      (has_member(first, "instance") || (has_member(first, "node") && has_member(first, "label"))))
    return StreamKind::Registry;
  return StreamKind::Unknown;
}

std::string ControllerIrrecoverablyBehind::message() const {
  return "controller fell irrecoverably behind the live ring at seq " + std::to_string(floor) +
         " (dropped frames rolled out of the ring)";
}

std::string ControllerIrrecoverablyBehind::debug() const {
  return "ControllerIrrecoverablyBehind { floor: " + std::to_string(floor) + " }";
}

const RecordDef<WanMessage>& WanMessage::json_def() {
  static const RecordDef<WanMessage> d{
      "WanMessage",
      {
          field("target", &WanMessage::target),
          field("from", &WanMessage::from),
          field("body", &WanMessage::body),
          field("op_id", &WanMessage::op_id),
          field("sender_proven", &WanMessage::sender_proven, R::OptionalDefaultNone, W::SkipNone),
          field("sender_origin", &WanMessage::sender_origin, R::OptionalDefaultNone, W::SkipNone),
      }};
  return d;
}

std::string WanMessage::to_json() const { return proto::json::to_compact_record(*this); }
qel::Result<WanMessage, proto::json::Error> WanMessage::from_json_line(std::string_view line) {
  return read_line<WanMessage>(line);
}

const RecordDef<WanReply>& WanReply::json_def() {
  static const RecordDef<WanReply> d{
      "WanReply",
      {field("outcome", &WanReply::outcome), field("detail", &WanReply::detail, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

std::string WanReply::to_json() const { return proto::json::to_compact_record(*this); }
qel::Result<WanReply, proto::json::Error> WanReply::from_json_line(std::string_view line) {
  return read_line<WanReply>(line);
}

// Without a line feed the whole text is measured; with one, the feed itself is not counted. The
// bound is 6 * 1048576 + 2097152 = 8388608 bytes: a line of exactly that size passes, one byte
// more is refused.
std::optional<std::string> first_record_too_large(std::string_view record) {
  const auto line = record.substr(0, record.find('\n'));
  if (line.size() <= kFirstRecordMax) return std::nullopt;
  return "the record is " + std::to_string(line.size()) + " bytes, too large for any node to take (at most " +
         std::to_string(kFirstRecordMax) + "): nothing was sent";
}

// The bound goes out as a string because detail is text: 65536 becomes "detail":"65536".
std::string encode_too_large_refusal(std::size_t bound) {
  return WanReply{std::string(wan_outcome::too_large), std::to_string(bound)}.to_json() + "\n";
}

}  // namespace qel::wire

namespace qel::wire::ndjson {

std::string encode_wan_message(const WanMessage& m) { return m.to_json() + "\n"; }
std::string encode_wan_reply(const WanReply& r) { return r.to_json() + "\n"; }

}  // namespace qel::wire::ndjson
