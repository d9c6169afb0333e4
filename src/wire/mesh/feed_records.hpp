// The records of the mesh conversations that carry more than one request and one reply:
// git sync of context branches (`SyncRecord`), release pulls and update status
// (`UpdRecord`), and the registry feed of endpoint rows and node labels
// (`RegistryFeedRecord`, untagged); with the registry row's compact form and the
// reader of a subnet's registry snapshot file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/files/instance.hpp"
#include "wire/files/roster_snapshot.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire {

// ---- git sync (tag `kind`); every member always written ----
namespace sync {
struct Request {
  static constexpr std::string_view tag = "request";
  std::string sync_id;
  std::vector<std::string> refs;
  std::map<std::string, std::string> have_tips;  // ref -> tip the asker has; key order
  static const proto::json::RecordDef<Request>& record_def();
  bool operator==(const Request&) const = default;
};
struct Deny {
  static constexpr std::string_view tag = "deny";
  std::string sync_id;
  std::vector<std::string> refs;
  std::string message;
  static const proto::json::RecordDef<Deny>& record_def();
  bool operator==(const Deny&) const = default;
};
struct Chunk {
  static constexpr std::string_view tag = "chunk";
  std::string sync_id;
  std::uint64_t offset = 0;
  B64 data_b64;
  static const proto::json::RecordDef<Chunk>& record_def();
  bool operator==(const Chunk&) const = default;
};
struct Done {
  static constexpr std::string_view tag = "done";
  std::string sync_id;
  std::uint64_t total = 0;
  std::vector<std::string> refs;
  static const proto::json::RecordDef<Done>& record_def();
  bool operator==(const Done&) const = default;
};
struct Err {
  static constexpr std::string_view tag = "err";
  std::string sync_id;
  std::string message;
  static const proto::json::RecordDef<Err>& record_def();
  bool operator==(const Err&) const = default;
};
}  // namespace sync

struct SyncRecord {
  using Variant = std::variant<sync::Request, sync::Deny, sync::Chunk, sync::Done, sync::Err>;
  Variant v;
  std::string to_json() const;
  static qel::Result<SyncRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const SyncRecord&) const = default;
};

// ---- release pull and update status (tag `kind`) ----
namespace upd {
struct Query {
  static constexpr std::string_view tag = "query";
  std::string upd_id;
  std::uint64_t current_version = 0;
  std::string channel;
  static const proto::json::RecordDef<Query>& record_def();
  bool operator==(const Query&) const = default;
};
struct Offer {
  static constexpr std::string_view tag = "offer";
  std::string upd_id;
  std::string metadata_json;  // the signed metadata, carried as a string
  std::string signature_hex;
  static const proto::json::RecordDef<Offer>& record_def();
  bool operator==(const Offer&) const = default;
};
struct UpToDate {
  static constexpr std::string_view tag = "up_to_date";
  std::string upd_id;
  static const proto::json::RecordDef<UpToDate>& record_def();
  bool operator==(const UpToDate&) const = default;
};
struct Fetch {
  static constexpr std::string_view tag = "fetch";
  std::string upd_id;
  static const proto::json::RecordDef<Fetch>& record_def();
  bool operator==(const Fetch&) const = default;
};
struct FetchArtifact {
  static constexpr std::string_view tag = "fetch_artifact";
  std::string upd_id;
  std::string platform;
  static const proto::json::RecordDef<FetchArtifact>& record_def();
  bool operator==(const FetchArtifact&) const = default;
};
struct StatusQuery {
  static constexpr std::string_view tag = "status_query";
  std::string upd_id;
  static const proto::json::RecordDef<StatusQuery>& record_def();
  bool operator==(const StatusQuery&) const = default;
};
struct Status {
  static constexpr std::string_view tag = "status";
  std::string upd_id;
  std::optional<std::string> channel{};
  std::optional<std::uint64_t> staged_version{};
  std::optional<std::uint64_t> applied_version{};
  std::optional<std::string> last_outcome{};
  static const proto::json::RecordDef<Status>& record_def();
  bool operator==(const Status&) const = default;
};
struct Chunk {
  static constexpr std::string_view tag = "chunk";
  std::string upd_id;
  std::uint64_t offset = 0;
  B64 data_b64;
  static const proto::json::RecordDef<Chunk>& record_def();
  bool operator==(const Chunk&) const = default;
};
struct Done {
  static constexpr std::string_view tag = "done";
  std::string upd_id;
  std::uint64_t total = 0;
  static const proto::json::RecordDef<Done>& record_def();
  bool operator==(const Done&) const = default;
};
struct Err {
  static constexpr std::string_view tag = "err";
  std::string upd_id;
  std::string message;
  static const proto::json::RecordDef<Err>& record_def();
  bool operator==(const Err&) const = default;
};
}  // namespace upd

struct UpdRecord {
  using Variant = std::variant<upd::Query, upd::Offer, upd::UpToDate, upd::Fetch,
                               upd::FetchArtifact, upd::StatusQuery, upd::Status, upd::Chunk,
                               upd::Done, upd::Err>;
  Variant v;
  std::string to_json() const;
  static qel::Result<UpdRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const UpdRecord&) const = default;
};

// ---- registry feed (untagged: told apart by its members) ----
struct RegistryUpdate {
  std::string subnet;
  std::string endpoint_id;
  Instance instance;
  // The endpoint is gone from its node: a peer drops that node's row rather than keep
  // it as Offline. Written only when true; a reader that knows nothing of it keeps the
  // row, which is Offline.
  bool withdrawn = false;
  static const proto::json::RecordDef<RegistryUpdate>& json_def();
  bool operator==(const RegistryUpdate&) const = default;
};
struct NodeLabelUpdate {
  std::string subnet;
  std::string node;
  std::string label;
  std::uint64_t epoch = 0;
  // The notice lines the node reads (its own label only; left out when none, as an
  // older build writes it, and skipped by an older reader).
  std::vector<std::string> reads = {};
  static const proto::json::RecordDef<NodeLabelUpdate>& json_def();
  bool operator==(const NodeLabelUpdate&) const = default;
};

struct RegistryFeedRecord {
  std::variant<RegistryUpdate, NodeLabelUpdate> v;
  std::string to_json() const;
  // A row first, then a label; neither: "data did not match any variant of untagged
  // enum RegistryFeedRecord".
  static qel::Result<RegistryFeedRecord, proto::json::Error> from_json_line(std::string_view line);
  bool operator==(const RegistryFeedRecord&) const = default;
};

// A registry row as one compact object, members in field order, empty lists, false
// flags and absent fields left out (`bound` always written).
std::string instance_to_json(const Instance& row);
qel::Result<Instance, proto::json::Error> instance_from_json(std::string_view text);
// The key's field index 0..14 in declaration order (exact, case-sensitive); none for
// any other key, whose value a reader skips.
std::optional<std::size_t> instance_field_index(std::string_view key);

// One subnet's registry snapshot file: `by_id` and `node_labels`, either missing
// (empty), other members skipped, a member given twice refused; within a map a later
// key replaces an earlier one; one bad row fails the whole file.
qel::Result<RosterSnapshot, proto::json::Error> read_subnet_registry(std::string_view text);

}  // namespace qel::wire

namespace qel::wire::ndjson {

// Compact JSON and one line feed.
std::string encode_sync_record(const SyncRecord& r);
std::string encode_upd_record(const UpdRecord& r);
std::string encode_registry_feed_record(const RegistryFeedRecord& r);

class SyncRecordDecoder : public LineDecoder<SyncRecord> {
 public:
  SyncRecordDecoder() : LineDecoder(&SyncRecord::from_json_line) {}
};
class UpdRecordDecoder : public LineDecoder<UpdRecord> {
 public:
  UpdRecordDecoder() : LineDecoder(&UpdRecord::from_json_line) {}
};
class RegistryFeedRecordDecoder : public LineDecoder<RegistryFeedRecord> {
 public:
  RegistryFeedRecordDecoder() : LineDecoder(&RegistryFeedRecord::from_json_line) {}
};

}  // namespace qel::wire::ndjson
