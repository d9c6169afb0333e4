// Signed releases as they travel and rest: the envelope that keeps the signed text
// byte for byte, the metadata of a single release and of an update set, and the
// node's file of extra trusted release keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/mesh/update_records.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire {

// The signed text stays a string: the signature covers these exact bytes, so the
// text is never parsed and written back before it is checked.
struct SignedRelease {
  std::string metadata_json;
  std::string signature_hex;
  static const proto::json::RecordDef<SignedRelease>& json_def();
  static qel::Result<SignedRelease, proto::json::Error> from_json(std::string_view text);
  // Two-space pretty form, metadata_json first, no line feed after the brace.
  std::string to_pretty_json() const;
  bool operator==(const SignedRelease&) const = default;
};

// The same two texts around an update set's metadata.
struct SignedUpdateSet {
  std::string metadata_json;
  std::string signature_hex;
  static const proto::json::RecordDef<SignedUpdateSet>& json_def();
  static qel::Result<SignedUpdateSet, proto::json::Error> from_json(std::string_view text);
  SignedRelease as_release() const { return {metadata_json, signature_hex}; }
  static SignedUpdateSet of(const SignedRelease& r) { return {r.metadata_json, r.signature_hex}; }
  bool operator==(const SignedUpdateSet&) const = default;
};

struct ReleaseMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::string product_version;  // empty for releases made before it existed
  static const proto::json::RecordDef<ReleaseMetadata>& json_def();
  static qel::Result<ReleaseMetadata, proto::json::Error> from_json(std::string_view text);
  bool operator==(const ReleaseMetadata&) const = default;
};

struct UpdateArtifactMetadata {
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::optional<std::string> asset_name;
  static const proto::json::RecordDef<UpdateArtifactMetadata>& json_def();
  bool operator==(const UpdateArtifactMetadata&) const = default;
};

struct UpdateSetMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  std::map<std::string, UpdateArtifactMetadata> artifacts;  // platform target -> artifact
  std::optional<UpdateSetProvenance> provenance;
  std::string product_version;
  std::optional<UpdateDocsMetadata> docs;
  static const proto::json::RecordDef<UpdateSetMetadata>& json_def();
  static qel::Result<UpdateSetMetadata, proto::json::Error> from_json(std::string_view text);
  bool operator==(const UpdateSetMetadata&) const = default;
};

// identity/release-keys.json; every member may be left out.
struct ReleaseKeysFile {
  std::map<std::string, std::string> keys;  // key id -> public key hex
  std::vector<std::string> revoked;
  std::optional<std::string> channel;
  static const proto::json::RecordDef<ReleaseKeysFile>& json_def();
  static qel::Result<ReleaseKeysFile, proto::json::Error> from_json(std::string_view text);
  bool operator==(const ReleaseKeysFile&) const = default;
};

}  // namespace qel::wire
