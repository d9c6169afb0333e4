// The one-request, one-reply records of the wake/suspend, shell-link, fork and presence
// conversations between nodes, and the constructors of the first record of the knock,
// knock-answer, redeem and presence streams.
//
// Rest and shell-link records are unions tagged by `kind` ("request", "reply"); the
// fork and presence requests carry their own `kind` text; the replies have none. Every
// record is written compact with its members in declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/mesh/knock_records_wire.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire {

// ---- wake or suspend an endpoint on another node ----
struct RestRequest {
  static constexpr std::string_view tag = "request";
  std::string endpoint;
  std::string event;  // "wake" or "suspend"
  std::string op_id;
  static const proto::json::RecordDef<RestRequest>& record_def();
  bool operator==(const RestRequest&) const = default;
};
struct RestReply {
  static constexpr std::string_view tag = "reply";
  std::string outcome;  // "edge", "no_edge" or "fail"
  std::string detail;   // "Dormant->Active" for an edge; empty for no edge; the reason
  static const proto::json::RecordDef<RestReply>& record_def();
  bool operator==(const RestReply&) const = default;
};
struct RestRecord {
  using Variant = std::variant<RestRequest, RestReply>;
  Variant v;

  std::string to_json() const;
  static qel::Result<RestRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const RestRecord&) const = default;
};

// ---- an action on a shell that another node owns ----
struct ShellLinkRequest {
  static constexpr std::string_view tag = "request";
  std::string owner;
  std::string shell_ref;
  std::string action;  // "cmd", "drive" or "relink"
  std::vector<std::string> args;
  std::string op_id;
  static const proto::json::RecordDef<ShellLinkRequest>& record_def();
  bool operator==(const ShellLinkRequest&) const = default;
};
struct ShellLinkReply {
  static constexpr std::string_view tag = "reply";
  std::string outcome;  // "ok", "fail", "no_shell" or "needs_approval"
  std::string detail;
  static const proto::json::RecordDef<ShellLinkReply>& record_def();
  bool operator==(const ShellLinkReply&) const = default;
};
struct ShellLinkRecord {
  using Variant = std::variant<ShellLinkRequest, ShellLinkReply>;
  Variant v;

  std::string to_json() const;
  static qel::Result<ShellLinkRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const ShellLinkRecord&) const = default;
};

// ---- pull the digest of an endpoint that another node hosts ----
struct DigestPullRequest {
  static constexpr std::string_view tag = "request";
  std::string endpoint;
  bool digest_pull = true;  // with `endpoint`, what marks the stream's kind
  std::optional<std::uint64_t> window_turns;
  std::string op_id;
  static const proto::json::RecordDef<DigestPullRequest>& record_def();
  bool operator==(const DigestPullRequest&) const = default;
};
struct DigestPullReply {
  static constexpr std::string_view tag = "reply";
  std::string outcome;  // "ok", "no_digest" or "fail"
  std::string payload;  // "ok": the JSON text {"digest":…,"version":…}; "no_digest": empty; "fail": the error
  static const proto::json::RecordDef<DigestPullReply>& record_def();
  bool operator==(const DigestPullReply&) const = default;
};
struct DigestPullRecord {
  using Variant = std::variant<DigestPullRequest, DigestPullReply>;
  Variant v;

  std::string to_json() const;
  static qel::Result<DigestPullRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const DigestPullRecord&) const = default;
};

// ---- whether another node serves a subnet ----
struct ServeProbeRequest {
  static constexpr std::string_view tag = "request";
  std::string serve_probe;  // the subnet name
  static const proto::json::RecordDef<ServeProbeRequest>& record_def();
  bool operator==(const ServeProbeRequest&) const = default;
};
struct ServeProbeReply {
  static constexpr std::string_view tag = "reply";
  bool serving = false;
  static const proto::json::RecordDef<ServeProbeReply>& record_def();
  bool operator==(const ServeProbeReply&) const = default;
};
struct ServeProbeRecord {
  using Variant = std::variant<ServeProbeRequest, ServeProbeReply>;
  Variant v;

  std::string to_json() const;
  static qel::Result<ServeProbeRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const ServeProbeRecord&) const = default;
};

// ---- fork an endpoint into a new one on the node that hosts it ----
struct ForkRecord {
  std::string kind = "fork";
  std::string op_id;
  std::string source;
  std::string new_id;
  std::string subnet;
  std::optional<std::string> requester_node_claimed;  // never consulted by the answering side

  static ForkRecord new_fork(std::string op_id, std::string source, std::string new_id,
                             std::string subnet);
  static const proto::json::RecordDef<ForkRecord>& json_def();
  std::string to_json() const;
  static qel::Result<ForkRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const ForkRecord&) const = default;
};

// Outcomes: "forked", "no_source", "taken", "no_subnet", "bad_request", "failed".
struct ForkReply {
  std::string outcome;
  std::optional<std::string> detail;

  static const proto::json::RecordDef<ForkReply>& json_def();
  std::string to_json() const;
  static qel::Result<ForkReply, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const ForkReply&) const = default;
};

// ---- presence of an endpoint on another node ----
struct PresenceRecord {
  std::string kind = "presence";
  std::string id;
  std::string asker;
  std::optional<std::string> asker_node_claimed;
  std::string target;

  static const proto::json::RecordDef<PresenceRecord>& json_def();
  std::string to_json() const;
  static qel::Result<PresenceRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const PresenceRecord&) const = default;
};

enum class PresenceState : std::uint8_t { Listening, Busy, Offline, Unknown };

struct PresenceReply {
  std::string presence;  // a presence_text

  static const proto::json::RecordDef<PresenceReply>& json_def();
  std::string to_json() const;
  static qel::Result<PresenceReply, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const PresenceReply&) const = default;
};

}  // namespace qel::wire

// The constructors of the first records of the knock, knock-answer, redeem and presence
// streams, and of the redeem replies. The `_node_claimed` members are always unset: the
// answering side takes the peer from the connection.
namespace qel::wire::net {

PresenceRecord presence_probe_record(std::string id, std::string asker, std::string target);
KnockRecord knock_record(std::string id, std::string knocker, std::string target,
                         std::vector<std::string> surfaces, bool mutual, bool as_user);
// `outcome` "approved" or "denied".
AnswerRecord answer_record(std::string id, std::string answerer, bool approved);
RedeemRecord redeem_record(std::string id, std::string code, std::string redeemer, bool as_user);
// Written {"outcome":"refused"}.
RedeemReply refused_reply();
RedeemReply redeemed_reply(std::string target, std::vector<std::string> granted, bool admit_node,
                           bool reverse_requested);
// "listening", "busy", "offline" or "unknown".
std::string_view presence_text(PresenceState s);

}  // namespace qel::wire::net

namespace qel::wire::ndjson {

// Compact JSON and one line feed.
std::string encode_rest_record(const RestRecord& r);
std::string encode_digest_pull_record(const DigestPullRecord& r);
std::string encode_serve_probe_record(const ServeProbeRecord& r);
std::string encode_shell_link_record(const ShellLinkRecord& r);
std::string encode_fork_record(const ForkRecord& r);
std::string encode_fork_reply(const ForkReply& r);
std::string encode_presence_record(const PresenceRecord& r);
std::string encode_presence_reply(const PresenceReply& r);
// The one-member reply of the message, knock and knock-answer streams.
std::string encode_outcome_reply(std::string_view outcome);

class DigestPullRecordDecoder : public LineDecoder<DigestPullRecord> {
 public:
  DigestPullRecordDecoder() : LineDecoder(&DigestPullRecord::from_json_line) {}
};
class ServeProbeRecordDecoder : public LineDecoder<ServeProbeRecord> {
 public:
  ServeProbeRecordDecoder() : LineDecoder(&ServeProbeRecord::from_json_line) {}
};
class RestRecordDecoder : public LineDecoder<RestRecord> {
 public:
  RestRecordDecoder() : LineDecoder(&RestRecord::from_json_line) {}
};
class ShellLinkRecordDecoder : public LineDecoder<ShellLinkRecord> {
 public:
  ShellLinkRecordDecoder() : LineDecoder(&ShellLinkRecord::from_json_line) {}
};
class ForkRecordDecoder : public LineDecoder<ForkRecord> {
 public:
  ForkRecordDecoder() : LineDecoder(&ForkRecord::from_json_line) {}
};
class ForkReplyDecoder : public LineDecoder<ForkReply> {
 public:
  ForkReplyDecoder() : LineDecoder(&ForkReply::from_json_line) {}
};
class PresenceRecordDecoder : public LineDecoder<PresenceRecord> {
 public:
  PresenceRecordDecoder() : LineDecoder(&PresenceRecord::from_json_line) {}
};
class PresenceReplyDecoder : public LineDecoder<PresenceReply> {
 public:
  PresenceReplyDecoder() : LineDecoder(&PresenceReply::from_json_line) {}
};

}  // namespace qel::wire::ndjson
