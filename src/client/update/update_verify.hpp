// Release trust: which Ed25519 keys a node trusts for its own updates, and whether a
// signed release or update set is genuine, meant for this node's channel, unexpired,
// newer than a floor, and describes the bytes of an artifact.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"
#include "wire/files/release_records.hpp"

namespace qel::client::update_verify {

// This build's own platform key: the artifacts entry and the staged file name.
inline constexpr std::string_view platform_key = "x86_64-unknown-linux-gnu";

using VerifyingKey = std::array<std::uint8_t, 32>;

struct ReleaseVerifyError {
  struct Malformed { std::string text; };
  struct UnknownKey { std::string key_id; };
  struct RevokedKey { std::string key_id; };
  struct BadSignature {};
  struct ChannelMismatch { std::string pinned, got; };
  struct Expired { std::uint64_t now_ms = 0, expires_at_ms = 0; };
  struct Rollback { std::uint64_t current = 0, candidate = 0; };
  struct ArtifactMismatch { std::string signed_digest, actual; };
  struct NoArtifactForPlatform { std::string platform; };
  using Variant = std::variant<Malformed, UnknownKey, RevokedKey, BadSignature, ChannelMismatch, Expired, Rollback,
                               ArtifactMismatch, NoArtifactForPlatform>;
  Variant v;

  std::string text() const;
  // The variant's name, for tests and logs.
  std::string_view name() const;
  template <class K>
  bool is() const { return std::holds_alternative<K>(v); }
};

template <class T>
using VerifyResult = qel::Result<T, ReleaseVerifyError>;

struct TrustedKeySet {
  std::string pinned_channel = "stable";
  std::map<std::string, VerifyingKey> keys;
  std::set<std::string> revoked;
  std::uint64_t version_floor = 0;
  std::uint64_t now_ms = 0;  // 0: nothing is ever expired
};

enum class CompatVerdict : std::uint8_t { BrainOnly = 0, BrokerCompatible = 1, BrokerBreaking = 2 };
std::string_view verdict_name(CompatVerdict v);

struct RunningAbi {
  std::uint32_t brain_ipc_version = 1;
  std::uint32_t broker_resource_abi = 1;
};
inline constexpr RunningAbi running_abi{1, 1};

struct ArtifactCompat {
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  CompatVerdict verdict = CompatVerdict::BrainOnly;
};

// Either case; "hex length {n} is odd" or "non-hex byte 0x{b}".
qel::Result<std::string, std::string> decode_hex(std::string_view text);
VerifyResult<VerifyingKey> parse_public_key_hex(std::string_view text);

// The built-in keys, then the file's keys (which replace a built-in key of the same
// id); a missing or unreadable file counts as empty. Bad keys are skipped with a
// RELEASE_KEY_BAD line.
TrustedKeySet load_trusted_keys(const std::filesystem::path& keys_file, std::uint64_t version_floor,
                                std::uint64_t now_ms);
std::filesystem::path node_release_keys_path();
TrustedKeySet load_node_release_keys(std::uint64_t version_floor, std::uint64_t now_ms);

VerifyResult<void> verify_signature_hex(std::string_view message, std::string_view signature_hex,
                                        const VerifyingKey& key);

VerifyResult<wire::ReleaseMetadata> parse_release_metadata(std::string_view metadata_json);
VerifyResult<wire::ReleaseMetadata> verify_single_release(const wire::SignedRelease& r, const TrustedKeySet& keys);
VerifyResult<wire::UpdateSetMetadata> verify_signed_update_set(const wire::SignedUpdateSet& s,
                                                               const TrustedKeySet& keys);
// Parse and signature only, with a key the caller holds.
VerifyResult<wire::ReleaseMetadata> verify_release_with_key(const wire::SignedRelease& r, const VerifyingKey& key);

VerifyResult<void> check_release_artifact(const wire::ReleaseMetadata& m, std::string_view artifact);
VerifyResult<wire::UpdateArtifactMetadata> find_set_artifact(const wire::UpdateSetMetadata& m,
                                                             std::string_view platform);
VerifyResult<void> check_set_artifact(const wire::UpdateSetMetadata& m, std::string_view platform,
                                      std::string_view artifact);
VerifyResult<void> check_set_docs(const wire::UpdateSetMetadata& m, std::string_view bundle);

VerifyResult<ArtifactCompat> verify_release_and_artifact(RunningAbi running, const wire::SignedRelease& r,
                                                         std::string_view artifact, const TrustedKeySet& keys);
VerifyResult<ArtifactCompat> verify_set_and_artifact(RunningAbi running, const wire::SignedUpdateSet& s,
                                                     std::string_view platform, std::string_view artifact,
                                                     const TrustedKeySet& keys);

}  // namespace qel::client::update_verify
