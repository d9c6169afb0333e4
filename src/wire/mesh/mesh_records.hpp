// Records read from elsewhere than a local payload: the web records of a cross-node
// web stream, the apply state of a self-update, the key commands of a translation
// program, the deadline anchor file, and the check that follows a hello.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::wire {

namespace json = proto::json;

// ---- web stream records (tag `kind`) ----
namespace web {
struct Web {
  static constexpr std::string_view tag = "web";
  std::string path;
  std::optional<std::string> query;
  bool head = false;
  std::optional<std::string> range;
  static const json::RecordDef<Web>& record_def();
  bool operator==(const Web&) const = default;
};
struct ServeFor {
  static constexpr std::string_view tag = "serve_for";
  std::string path;
  std::string audience;
  std::uint64_t ttl_ms = 0;
  std::optional<std::string> origin;
  static const json::RecordDef<ServeFor>& record_def();
  bool operator==(const ServeFor&) const = default;
};
struct ServeForReply {
  static constexpr std::string_view tag = "serve_for_reply";
  std::string url;
  std::string served_name;
  static const json::RecordDef<ServeForReply>& record_def();
  bool operator==(const ServeForReply&) const = default;
};
struct WebReply {
  static constexpr std::string_view tag = "web_reply";
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; in order
  static const json::RecordDef<WebReply>& record_def();
  bool operator==(const WebReply&) const = default;
};
struct WebChunk {
  static constexpr std::string_view tag = "web_chunk";
  B64 data_b64;
  static const json::RecordDef<WebChunk>& record_def();
  bool operator==(const WebChunk&) const = default;
};
struct WebDone {
  static constexpr std::string_view tag = "web_done";
  static const json::RecordDef<WebDone>& record_def();
  bool operator==(const WebDone&) const = default;
};
struct WebErr {
  static constexpr std::string_view tag = "web_err";
  std::string message;
  bool refused = false;
  static const json::RecordDef<WebErr>& record_def();
  bool operator==(const WebErr&) const = default;
};
}  // namespace web

struct WebRecord {
  using Variant = std::variant<web::Web, web::ServeFor, web::ServeForReply, web::WebReply,
                               web::WebChunk, web::WebDone, web::WebErr>;
  Variant v;
  bool operator==(const WebRecord&) const = default;
};

// Compact JSON, tag first, without the line feed.
std::string write_web_record(const WebRecord& rec);
qel::Result<WebRecord, json::Error> read_web_record(std::string_view line);
qel::Result<WebRecord, json::Error> web_record_from_value(const json::JsonValue& v);

namespace ndjson {
// The web stream's line reader: bad lines dropped, a partial last line kept.
class WebRecordDecoder : public LineDecoder<WebRecord> {
 public:
  WebRecordDecoder() : LineDecoder(&read_web_record) {}
};
}  // namespace ndjson

// ---- self-update apply state (tag `phase`), the whole of applied-state.json ----
namespace applied {
struct AppliedPending {
  static constexpr std::string_view tag = "applied-pending";
  std::uint64_t version = 0;
  std::string rollback_binary;
  std::uint64_t candidate_started_ms = 0;
  std::optional<std::uint64_t> prior_version;
  static const json::RecordDef<AppliedPending>& record_def();
  bool operator==(const AppliedPending&) const = default;
};
struct Applied {
  static constexpr std::string_view tag = "applied";
  std::uint64_t version = 0;
  static const json::RecordDef<Applied>& record_def();
  bool operator==(const Applied&) const = default;
};
struct RolledBack {
  static constexpr std::string_view tag = "rolled-back";
  std::uint64_t quarantine_version = 0;
  std::uint64_t running_version = 0;
  std::string rollback_binary;
  static const json::RecordDef<RolledBack>& record_def();
  bool operator==(const RolledBack&) const = default;
};
}  // namespace applied

struct AppliedRecord {
  using Variant = std::variant<applied::AppliedPending, applied::Applied, applied::RolledBack>;
  Variant v;
  bool operator==(const AppliedRecord&) const = default;
};

std::string write_applied_record(const AppliedRecord& rec);
qel::Result<AppliedRecord, json::Error> read_applied_record(std::string_view text);

// ---- key commands of a translation program, one JSON object per line ----
struct KeyCmd {
  struct Key { std::string key; bool operator==(const Key&) const = default; };
  struct Text { std::string text; bool operator==(const Text&) const = default; };
  struct Delay { std::uint64_t delay_ms = 0; bool operator==(const Delay&) const = default; };
  struct Commit { bool commit = false; bool operator==(const Commit&) const = default; };
  std::variant<Key, Text, Delay, Commit> v;
  bool operator==(const KeyCmd&) const = default;
};

// Tries Key, Text, Delay and Commit in order; the first that reads wins.
qel::Result<KeyCmd, json::Error> read_key_cmd(std::string_view line);
inline constexpr std::string_view key_cmd_no_match =
    "data did not match any variant of untagged enum KeyCmd";

// ---- deadline anchor file ----
struct DeadlineAnchor {
  std::uint64_t anchor_ms = 0;
  std::uint64_t interval_ms = 0;
  static const json::RecordDef<DeadlineAnchor>& json_def();
  bool operator==(const DeadlineAnchor&) const = default;
};
qel::Result<DeadlineAnchor, json::Error> read_deadline_anchor(std::string_view text);
std::string write_deadline_anchor(const DeadlineAnchor& a);

// ---- the check after a hello was read ----
// Version 0: "peer protocol version 0 below minimum supported 1"; then a role other
// than `expected`: "expected peer role Broker, got Brain".
qel::Result<void, std::string> check_hello(const Hello& hello, Role expected);

}  // namespace qel::wire
