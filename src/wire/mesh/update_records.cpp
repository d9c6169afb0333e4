/*
 * Ties two metadata records to their JSON form and finds where a key stands in the records of
 * other streams. Each json_def() lists a record's JSON keys beside the members that hold them, and
 * the readers and writers hand the work to the shared JSON code. The key lookups hold no tables of
 * their own: they pass another record's definition to one shared search.
 */
#include "wire/mesh/update_records.hpp"

#include "wire/codec/codec_util_impl.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/local/serve.hpp"
#include "wire/mesh/feed_records.hpp"
#include "wire/mesh/mesh_records.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::wire {

using proto::json::field;
using proto::json::RecordDef;
using R = proto::json::Read;
using W = proto::json::Write;

// All four fields share one policy: a missing key reads as none, and none is left out on writing.
// A provenance holding only git_dirty = false gives {"git_dirty":false}, since a set false is not
// none.
const RecordDef<UpdateSetProvenance>& UpdateSetProvenance::json_def() {
  using P = UpdateSetProvenance;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const RecordDef<P> d{"UpdateSetProvenance",
                              {
                                  field("git_commit", &P::git_commit, R::OptionalDefaultNone, W::SkipNone),
                                  field("git_dirty", &P::git_dirty, R::OptionalDefaultNone, W::SkipNone),
                                  field("build_host", &P::build_host, R::OptionalDefaultNone, W::SkipNone),
                                  field("build_timestamp_ms", &P::build_timestamp_ms, R::OptionalDefaultNone,
                                        W::SkipNone),
                              }};
  return d;
}

const RecordDef<UpdateDocsMetadata>& UpdateDocsMetadata::json_def() {
  using D = UpdateDocsMetadata;
  // Both members are plain strings, which cannot express absence, so no optional modes are given
  // here.
  static const RecordDef<D> d{"UpdateDocsMetadata",
                              {
                                  field("asset_name", &D::asset_name),
                                  field("sha256", &D::sha256),
                              }};
  return d;
}

qel::Result<std::optional<UpdateSetProvenance>, proto::json::Error> UpdateSetProvenance::read_optional(
    std::string_view text) {
  // The optional target is what makes null a success. Callers check the Result first, then whether
  // it holds a record.
  return proto::json::parse_record<std::optional<UpdateSetProvenance>>(text);
}

qel::Result<std::optional<UpdateDocsMetadata>, proto::json::Error> UpdateDocsMetadata::read_optional(
    std::string_view text) {
  return proto::json::parse_record<std::optional<UpdateDocsMetadata>>(text);
}

// Takes the record itself, not an optional, so the null that read_optional accepts is never
// written here.
std::string write_provenance(const UpdateSetProvenance& p) { return proto::json::to_compact_record(p); }
std::string write_docs_metadata(const UpdateDocsMetadata& d) { return proto::json::to_compact_record(d); }

namespace key_position {
// The answer follows the record's own definition: reordering the fields there shifts the positions
// returned here.
std::optional<std::size_t> upd_status(std::string_view key) {
  return codec::field_position(upd::Status::record_def(), key);
}
std::optional<std::size_t> upd_query(std::string_view key) {
  return codec::field_position(upd::Query::record_def(), key);
}
std::optional<std::size_t> upd_offer(std::string_view key) {
  return codec::field_position(upd::Offer::record_def(), key);
}
std::optional<std::size_t> upd_fetch_artifact(std::string_view key) {
  return codec::field_position(upd::FetchArtifact::record_def(), key);
}
std::optional<std::size_t> seal_ceremony_code(std::string_view key) {
  return codec::field_position(msg::attach::SealCeremonyCode::record_def(), key);
}
std::optional<std::size_t> serve_lan_up(std::string_view key) {
  return codec::field_position(serve::res::LanUp::record_def(), key);
}
std::optional<std::size_t> shell_link_request(std::string_view key) {
  return codec::field_position(ShellLinkRequest::record_def(), key);
}
std::optional<std::size_t> applied_pending(std::string_view key) {
  return codec::field_position(applied::AppliedPending::record_def(), key);
}
std::optional<std::size_t> rolled_back(std::string_view key) {
  return codec::field_position(applied::RolledBack::record_def(), key);
}
}  // namespace key_position

}  // namespace qel::wire
