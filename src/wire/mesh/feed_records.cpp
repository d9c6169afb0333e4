/*
 * Maps the sync, update and registry feed records to and from single JSON lines, and reads the
 * registry snapshot file. Sync and update records are tagged: the variant held supplies the "kind"
 * text and its own field table. Feed records carry no tag, so their reader tries each shape in
 * turn on one parsed tree and has to choose between a syntax error and a mismatch when both occur.
 * The field tables are function statics, built on first use and shared by all later calls.
 */
#include "wire/mesh/feed_records.hpp"

#include <functional>

#include "platform/result.hpp"
#include "wire/codec/codec_util_impl.hpp"
#include "wire/codec/tagged_union_impl.hpp"

namespace qel::wire {

namespace json = proto::json;
using json::field;
using json::RecordDef;
using R = json::Read;
using W = json::Write;

namespace {

// Builds the field table of one tagged variant. A new variant needs such a table, a static tag and
// a place in its record's Variant, since the tagged reader and writer work from that type.
template <class V>
RecordDef<V> variant_def(std::string_view name, std::string_view expected,
                         std::vector<json::Field<V>> fields) {
  return RecordDef<V>{name, std::move(fields), false, false, expected};
}

}  // namespace

// ---- SyncRecord ----
namespace sync {
// classify_stream knows a sync stream by the tag "request" together with "sync_id", so renaming
// either here would leave the stream unrecognised. Empty refs and have_tips are still written.
const RecordDef<Request>& Request::record_def() {
  static const auto d = variant_def<Request>(
      "SyncRecord::Request", "struct variant SyncRecord::Request",
      {field("sync_id", &Request::sync_id), field("refs", &Request::refs),
       field("have_tips", &Request::have_tips)});
  return d;
}
const RecordDef<Deny>& Deny::record_def() {
  static const auto d = variant_def<Deny>(
      "SyncRecord::Deny", "struct variant SyncRecord::Deny",
      {field("sync_id", &Deny::sync_id), field("refs", &Deny::refs),
       field("message", &Deny::message)});
  return d;
}
// The tags "chunk", "done" and "err" are used by update records as well. They are unique only
// within one Variant, so a line must go to the reader of its own stream.
const RecordDef<Chunk>& Chunk::record_def() {
  static const auto d = variant_def<Chunk>(
      "SyncRecord::Chunk", "struct variant SyncRecord::Chunk",
      {field("sync_id", &Chunk::sync_id), field("offset", &Chunk::offset),
       field("data_b64", &Chunk::data_b64)});
  return d;
}
const RecordDef<Done>& Done::record_def() {
  static const auto d = variant_def<Done>(
      "SyncRecord::Done", "struct variant SyncRecord::Done",
      {field("sync_id", &Done::sync_id), field("total", &Done::total),
       field("refs", &Done::refs)});
  return d;
}
const RecordDef<Err>& Err::record_def() {
  static const auto d = variant_def<Err>(
      "SyncRecord::Err", "struct variant SyncRecord::Err",
      {field("sync_id", &Err::sync_id), field("message", &Err::message)});
  return d;
}
}  // namespace sync

std::string SyncRecord::to_json() const { return json::to_compact(tagged::write(v, "kind")); }

// The "kind" text picks the alternative to read; a failure is handed back unchanged and no partly
// filled record comes out.
qel::Result<SyncRecord, json::Error> SyncRecord::from_json_line(std::string_view text) {
  auto r = tagged::parse<Variant>(text, "kind", "SyncRecord");
  if (!r) return std::unexpected(r.error());
  return SyncRecord{std::move(*r)};
}

// ---- UpdRecord ----
namespace upd {
// The tag "query" is what classify_stream takes for an Update stream, with no look at the other
// members.
const RecordDef<Query>& Query::record_def() {
  static const auto d = variant_def<Query>(
      "UpdRecord::Query", "struct variant UpdRecord::Query",
      {field("upd_id", &Query::upd_id), field("current_version", &Query::current_version),
       field("channel", &Query::channel)});
  return d;
}
// The metadata stays a string rather than a nested object, so its exact text survives the trip. A
// signature covers exact bytes, and writing an object out again could change spacing or member
// order.
const RecordDef<Offer>& Offer::record_def() {
  static const auto d = variant_def<Offer>(
      "UpdRecord::Offer", "struct variant UpdRecord::Offer",
      {field("upd_id", &Offer::upd_id), field("metadata_json", &Offer::metadata_json),
       field("signature_hex", &Offer::signature_hex)});
  return d;
}
const RecordDef<UpToDate>& UpToDate::record_def() {
  static const auto d = variant_def<UpToDate>("UpdRecord::UpToDate",
                                              "struct variant UpdRecord::UpToDate",
                                              {field("upd_id", &UpToDate::upd_id)});
  return d;
}
const RecordDef<Fetch>& Fetch::record_def() {
  static const auto d = variant_def<Fetch>("UpdRecord::Fetch", "struct variant UpdRecord::Fetch",
                                           {field("upd_id", &Fetch::upd_id)});
  return d;
}
const RecordDef<FetchArtifact>& FetchArtifact::record_def() {
  static const auto d = variant_def<FetchArtifact>(
      "UpdRecord::FetchArtifact", "struct variant UpdRecord::FetchArtifact",
      {field("upd_id", &FetchArtifact::upd_id), field("platform", &FetchArtifact::platform)});
  return d;
}
const RecordDef<StatusQuery>& StatusQuery::record_def() {
  static const auto d = variant_def<StatusQuery>("UpdRecord::StatusQuery",
                                                 "struct variant UpdRecord::StatusQuery",
                                                 {field("upd_id", &StatusQuery::upd_id)});
  return d;
}
// Absent values are left out, so a status with nothing to tell holds only "kind" and "upd_id". A
// version of 0 is a present value and is written, which keeps it distinct from no version.
const RecordDef<Status>& Status::record_def() {
  static const auto d = variant_def<Status>(
      "UpdRecord::Status", "struct variant UpdRecord::Status",
      {field("upd_id", &Status::upd_id),
       field("channel", &Status::channel, R::OptionalDefaultNone, W::SkipNone),
       field("staged_version", &Status::staged_version, R::OptionalDefaultNone, W::SkipNone),
       field("applied_version", &Status::applied_version, R::OptionalDefaultNone, W::SkipNone),
       field("last_outcome", &Status::last_outcome, R::OptionalDefaultNone, W::SkipNone)});
  return d;
}
const RecordDef<Chunk>& Chunk::record_def() {
  static const auto d = variant_def<Chunk>(
      "UpdRecord::Chunk", "struct variant UpdRecord::Chunk",
      {field("upd_id", &Chunk::upd_id), field("offset", &Chunk::offset),
       field("data_b64", &Chunk::data_b64)});
  return d;
}
const RecordDef<Done>& Done::record_def() {
  static const auto d = variant_def<Done>(
      "UpdRecord::Done", "struct variant UpdRecord::Done",
      {field("upd_id", &Done::upd_id), field("total", &Done::total)});
  return d;
}
const RecordDef<Err>& Err::record_def() {
  static const auto d = variant_def<Err>(
      "UpdRecord::Err", "struct variant UpdRecord::Err",
      {field("upd_id", &Err::upd_id), field("message", &Err::message)});
  return d;
}
}  // namespace upd

std::string UpdRecord::to_json() const { return json::to_compact(tagged::write(v, "kind")); }

qel::Result<UpdRecord, json::Error> UpdRecord::from_json_line(std::string_view text) {
  auto r = tagged::parse<Variant>(text, "kind", "UpdRecord");
  if (!r) return std::unexpected(r.error());
  return UpdRecord{std::move(*r)};
}

// ---- RegistryFeedRecord ----
const RecordDef<RegistryUpdate>& RegistryUpdate::json_def() {
  // The two modes of withdrawn belong together: false is left out on writing, so a missing member
  // must read as false or ordinary rows would be refused.
  static const RecordDef<RegistryUpdate> d{
      "RegistryUpdate",
      {field("subnet", &RegistryUpdate::subnet), field("endpoint_id", &RegistryUpdate::endpoint_id),
       field("instance", &RegistryUpdate::instance),
       field("withdrawn", &RegistryUpdate::withdrawn, R::Defaulted, W::SkipDefault)}};
  return d;
}

const RecordDef<NodeLabelUpdate>& NodeLabelUpdate::json_def() {
  // An empty reads is left out and a missing one reads as empty, while an epoch of 0 is still
  // written.
  static const RecordDef<NodeLabelUpdate> d{
      "NodeLabelUpdate",
      {field("subnet", &NodeLabelUpdate::subnet), field("node", &NodeLabelUpdate::node),
       field("label", &NodeLabelUpdate::label), field("epoch", &NodeLabelUpdate::epoch),
       field("reads", &NodeLabelUpdate::reads, R::Defaulted, W::SkipEmpty)}};
  return d;
}

// Writes the held record bare, with nothing to name its type. A further alternative must therefore
// be recognisable by its members alone, here and in classify_stream.
std::string RegistryFeedRecord::to_json() const {
  return std::visit([](const auto& x) { return json::to_compact_record(x); }, v);
}

namespace {
// Wraps the typed read of one shape so that differing record types fit in one list; a failed read
// only means that this shape did not match.
template <class V>
std::function<json::Result<RegistryFeedRecord>(const json::Node&)> feed_shape() {
  return [](const json::Node& n) -> json::Result<RegistryFeedRecord> {
    auto r = json::read_record<V>(n, V::json_def());
    if (!r) return std::unexpected(r.error());
    return RegistryFeedRecord{std::move(*r)};
  };
}
}  // namespace

qel::Result<RegistryFeedRecord, json::Error> RegistryFeedRecord::from_json_line(
    std::string_view line) {
  // List order is the order of trial, so RegistryUpdate takes a line that would satisfy both
  // shapes.
  static const std::vector<std::function<json::Result<RegistryFeedRecord>(const json::Node&)>>
      shapes = {feed_shape<RegistryUpdate>(), feed_shape<NodeLabelUpdate>()};
  // Parsed once for both shapes. The result can hold a root and a syntax error side by side, which
  // the branches below weigh against each other.
  json::Doc d = json::parse_doc(line);
  if (d.root) {
    auto r = json::read_untagged<RegistryFeedRecord>(*d.root, "RegistryFeedRecord", shapes);
    if (r) {
      // A matching root is not enough: with a syntax error in the text, control drops to the last
      // return and the line is refused.
      if (!d.syntax) return std::move(*r);
    } else if (d.root->complete && (!d.syntax || *d.syntax->offset >= d.root->end)) {
      // Reached when no shape fits and the root itself is whole. In "{} x" the syntax fault lies
      // past the object, so the mismatch is reported; a fault inside the object is reported as
      // syntax instead.
      return std::unexpected(json::Error{r.error().message, false, 0, 0});
    }
  }
  // Relies on parse_doc having set a syntax error whenever it gives no root or an incomplete one.
  return std::unexpected(d.locate(*d.syntax));
}

std::string instance_to_json(const Instance& row) { return json::to_compact_record(row); }

qel::Result<Instance, json::Error> instance_from_json(std::string_view text) {
  return json::parse_record<Instance>(text);
}

// Looks the key up in the table that also drives reading and writing, so reordering Instance's
// fields there changes these indices.
std::optional<std::size_t> instance_field_index(std::string_view key) {
  return codec::field_position(Instance::json_def(), key);
}

// ---- registry snapshot file ----
namespace {
// The file's own shape, kept apart from the RosterSnapshot handed to callers. Both maps are
// defaulted, so "{}" reads as an empty registry.
struct SnapshotFile {
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  static const RecordDef<SnapshotFile>& json_def() {
    static const RecordDef<SnapshotFile> d{
        "SubnetRegistry",
        {field("by_id", &SnapshotFile::by_id, R::Defaulted),
         field("node_labels", &SnapshotFile::node_labels, R::Defaulted)}};
    return d;
  }
};
}  // namespace

qel::Result<RosterSnapshot, json::Error> read_subnet_registry(std::string_view text) {
  auto r = json::parse_record<SnapshotFile>(text);
  if (!r) return std::unexpected(r.error());
  // Filled by position: the rows must come first and the labels second, as RosterSnapshot declares
  // them.
  return RosterSnapshot{std::move(r->by_id), std::move(r->node_labels)};
}

}  // namespace qel::wire

namespace qel::wire::ndjson {

// JSON escapes line feeds inside strings, so in compact text the one added here is the only raw
// one and marks the record's end.
std::string encode_sync_record(const SyncRecord& r) { return r.to_json() + "\n"; }
std::string encode_upd_record(const UpdRecord& r) { return r.to_json() + "\n"; }
std::string encode_registry_feed_record(const RegistryFeedRecord& r) { return r.to_json() + "\n"; }

}  // namespace qel::wire::ndjson
