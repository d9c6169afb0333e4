/*
 * Maps signed envelopes, release and update-set metadata and the release key file to and from
 * JSON. Reading takes two steps: an envelope's from_json yields the signed text as a plain string,
 * and the metadata's own from_json then parses that string. Neither step checks a signature, so
 * that belongs between them, on the string as it was read.
 */
#include "wire/files/release_records.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire {

using proto::json::field;
using proto::json::RecordDef;
using R = proto::json::Read;
using W = proto::json::Write;

// Both members are strings, so the metadata is JSON text held inside a JSON string and is not
// parsed along with the envelope.
const RecordDef<SignedRelease>& SignedRelease::json_def() {
  static const RecordDef<SignedRelease> d{"SignedRelease",
                                          {field("metadata_json", &SignedRelease::metadata_json),
                                           field("signature_hex", &SignedRelease::signature_hex)}};
  return d;
}

const RecordDef<SignedUpdateSet>& SignedUpdateSet::json_def() {
  static const RecordDef<SignedUpdateSet> d{"SignedUpdateSet",
                                            {field("metadata_json", &SignedUpdateSet::metadata_json),
                                             field("signature_hex", &SignedUpdateSet::signature_hex)}};
  return d;
}

// A text without product_version reads as an empty string, but writing the record back always adds
// the key. Text rebuilt from this record can therefore differ from the text that was signed, and a
// signature has to be checked against the envelope's string instead.
const RecordDef<ReleaseMetadata>& ReleaseMetadata::json_def() {
  using M = ReleaseMetadata;
  static const RecordDef<M> d{"ReleaseMetadata",
                              {
                                  field("version", &M::version),
                                  field("channel", &M::channel),
                                  field("expires_at_ms", &M::expires_at_ms),
                                  field("key_id", &M::key_id),
                                  field("artifact_sha256", &M::artifact_sha256),
                                  field("brain_ipc_version", &M::brain_ipc_version),
                                  field("broker_resource_abi", &M::broker_resource_abi),
                                  field("product_version", &M::product_version, R::Defaulted, W::Always),
                              }};
  return d;
}

// Read as a value of the artifacts map in an update set, which is why it has a table but no
// from_json of its own. A missing asset_name stays distinct from an empty one: the first is left
// out on writing, the second is written as an empty string.
const RecordDef<UpdateArtifactMetadata>& UpdateArtifactMetadata::json_def() {
  using A = UpdateArtifactMetadata;
  static const RecordDef<A> d{"UpdateArtifactMetadata",
                              {
                                  field("artifact_sha256", &A::artifact_sha256),
                                  field("brain_ipc_version", &A::brain_ipc_version),
                                  field("broker_resource_abi", &A::broker_resource_abi),
                                  field("asset_name", &A::asset_name, R::OptionalDefaultNone, W::SkipNone),
                              }};
  return d;
}

// The optional provenance and docs vanish from the output when unset, while product_version is
// written even when empty. The artifacts map is a required key, but nothing in this table asks for
// a particular platform target in it, so a lookup has to allow for a missing one.
const RecordDef<UpdateSetMetadata>& UpdateSetMetadata::json_def() {
  using S = UpdateSetMetadata;
  static const RecordDef<S> d{"UpdateSetMetadata",
                              {
                                  field("version", &S::version),
                                  field("channel", &S::channel),
                                  field("expires_at_ms", &S::expires_at_ms),
                                  field("key_id", &S::key_id),
                                  field("artifacts", &S::artifacts),
                                  field("provenance", &S::provenance, R::OptionalDefaultNone, W::SkipNone),
                                  field("product_version", &S::product_version, R::Defaulted, W::Always),
                                  field("docs", &S::docs, R::OptionalDefaultNone, W::SkipNone),
                              }};
  return d;
}

// An empty object is a valid file and gives no keys, no revocations and no channel; written back,
// it is an empty object again.
const RecordDef<ReleaseKeysFile>& ReleaseKeysFile::json_def() {
  using K = ReleaseKeysFile;
  static const RecordDef<K> d{"ReleaseKeysFile",
                              {
                                  field("keys", &K::keys, R::Defaulted, W::SkipEmpty),
                                  field("revoked", &K::revoked, R::Defaulted, W::SkipEmpty),
                                  field("channel", &K::channel, R::OptionalDefaultNone, W::SkipNone),
                              }};
  return d;
}

// This and the four readers below hand the reader's error on unchanged, and none of them looks at
// the meaning of a value such as an expiry time.
qel::Result<SignedRelease, proto::json::Error> SignedRelease::from_json(std::string_view text) {
  return proto::json::parse_record<SignedRelease>(text);
}
qel::Result<SignedUpdateSet, proto::json::Error> SignedUpdateSet::from_json(std::string_view text) {
  return proto::json::parse_record<SignedUpdateSet>(text);
}
qel::Result<ReleaseMetadata, proto::json::Error> ReleaseMetadata::from_json(std::string_view text) {
  return proto::json::parse_record<ReleaseMetadata>(text);
}
qel::Result<UpdateSetMetadata, proto::json::Error> UpdateSetMetadata::from_json(std::string_view text) {
  return proto::json::parse_record<UpdateSetMetadata>(text);
}
qel::Result<ReleaseKeysFile, proto::json::Error> ReleaseKeysFile::from_json(std::string_view text) {
  return proto::json::parse_record<ReleaseKeysFile>(text);
}

// The object is built by hand, so the key names here have to match those in json_def or from_json
// could not read the result. The ordered object keeps insertion order, which puts metadata_json
// first. The signed text is escaped as a string, so {"version":1} goes out with its quotes escaped
// and reads back as the same bytes.
std::string SignedRelease::to_pretty_json() const {
  proto::json::ordered_json o = proto::json::ordered_json::object();
  o["metadata_json"] = metadata_json;
  o["signature_hex"] = signature_hex;
  return proto::json::to_pretty(o);
}

}  // namespace qel::wire

QEL_WIRE_CODEC(qel::wire::SignedRelease);
QEL_WIRE_CODEC(qel::wire::SignedUpdateSet);
QEL_WIRE_CODEC(qel::wire::ReleaseMetadata);
QEL_WIRE_CODEC(qel::wire::UpdateArtifactMetadata);
QEL_WIRE_CODEC(qel::wire::UpdateSetMetadata);
QEL_WIRE_CODEC(qel::wire::ReleaseKeysFile);
