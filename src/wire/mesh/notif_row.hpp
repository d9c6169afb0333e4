// A notification row as nodes pass it to each other, and the mesh line that carries
// it (`NotifRecord`, tag `kind`: a `row`, or a `held` or `want` list of row ids).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
template <class E>
struct EnumDef;
}  // namespace qel::proto::json

namespace qel::wire {

enum class NotifScope : std::uint8_t { Subnet, Node };
const proto::json::EnumDef<NotifScope>& enum_def(NotifScope);

struct NotifRow {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::optional<std::string> to_id;
  std::string body;
  std::uint64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;  // endpoints already shown the notice, byte order
  std::uint64_t last_surfaced_ms = 0;
  NotifScope scope = NotifScope::Subnet;
  std::optional<std::string> coalesce_key;
  std::optional<std::uint64_t> expires_ms;

  static const proto::json::RecordDef<NotifRow>& json_def();
  bool operator==(const NotifRow&) const = default;
};

namespace notif {
struct Row {
  static constexpr std::string_view tag = "row";
  NotifRow row;
  static const proto::json::RecordDef<Row>& record_def();
  bool operator==(const Row&) const = default;
};
// Rows the sender holds, each in the state given (`dismissed` lists those it holds
// dismissed): a member that holds them so too is sent none of them again; one that lacks
// one, or holds it undismissed where the sender's is dismissed, asks for it.
struct Held {
  static constexpr std::string_view tag = "held";
  std::vector<std::string> ids;
  std::vector<std::string> dismissed;
  static const proto::json::RecordDef<Held>& record_def();
  bool operator==(const Held&) const = default;
};
// Rows the sender asks for, whole, on the next push.
struct Want {
  static constexpr std::string_view tag = "want";
  std::vector<std::string> ids;
  static const proto::json::RecordDef<Want>& record_def();
  bool operator==(const Want&) const = default;
};
}  // namespace notif

struct NotifRecord {
  using Variant = std::variant<notif::Row, notif::Held, notif::Want>;
  Variant v;
  bool operator==(const NotifRecord&) const = default;
};

// The `kind` of every line a notice push writes, taken from the record's alternatives:
// a stream whose first line has any of them is a notice stream, so a kind cannot be
// written without being read.
inline constexpr auto notif_record_kinds = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, NotifRecord::Variant>::tag...};
}(std::make_index_sequence<std::variant_size_v<NotifRecord::Variant>>{});
constexpr bool is_notif_record_kind(std::string_view kind) {
  for (auto k : notif_record_kinds)
    if (k == kind) return true;
  return false;
}

// Compact JSON, without the line feed.
std::string write_notif_record(const NotifRecord& rec);
qel::Result<NotifRecord, proto::json::Error> read_notif_record(std::string_view line);

namespace ndjson {
// The record's compact JSON and one line feed.
std::string encode_notif_record(const NotifRecord& rec);

// The notification stream's line reader: bad lines dropped, a partial last line kept.
class NotifRecordDecoder : public LineDecoder<NotifRecord> {
 public:
  NotifRecordDecoder() : LineDecoder(&read_notif_record) {}
};
}  // namespace ndjson

}  // namespace qel::wire
