/*
 * Decides whether a release or update set may be used: who signed it, whether its claims hold now,
 * whether the bytes match, and whether it fits the running broker. load_trusted_keys gathers the
 * keys, revocations, channel, version floor and time into a TrustedKeySet, and the checks judge by
 * that set alone. The full checks parse the metadata, run check_claims, then compare the
 * artifact's digest and derive a verdict from its interface versions. The smaller steps can be
 * called separately, but a digest check means something only after the metadata's signature has
 * passed.
 */
#include "client/update/update_verify.hpp"

#include <algorithm>

#include "crypto/ed25519.hpp"
#include "crypto/hashing.hpp"
#include "crypto/hex.hpp"
#include "platform/fs/fs.hpp"
#include "platform/settings.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"

namespace qel::client::update_verify {

namespace {

using E = ReleaseVerifyError;

ReleaseVerifyError malformed(std::string text) { return E{E::Malformed{std::move(text)}}; }

struct BuiltinKey {
  std::string_view id;
  platform::settings::Key setting;
};
// In this order; the values are settings so that a build need not carry them.
constexpr std::array kBuiltin = {BuiltinKey{"rel-primary-2026", platform::settings::Key::ReleaseKeyPrimary},
                                 BuiltinKey{"rel-recovery-2026", platform::settings::Key::ReleaseKeyRecovery}};

// The eight checks shared by single releases and update sets, once the metadata is read.
struct Claimed {
  // The references point into the caller's parsed metadata, which must outlive the call. The
  // struct is built as a temporary for check_claims and not stored.
  const std::string& key_id;
  const std::string& channel;
  std::uint64_t expires_at_ms;
  std::uint64_t version;
};

// The order decides which error is reported. Revocation comes first, so a revoked id is named as
// such even if its key is still in the set. Channel, expiry and version are judged only after the
// signature passes, so those errors always concern signed values.
VerifyResult<void> check_claims(const Claimed& c, std::string_view metadata_json, std::string_view signature_hex,
                                const TrustedKeySet& keys) {
  if (keys.revoked.contains(c.key_id)) return std::unexpected(E{E::RevokedKey{c.key_id}});
  auto key = keys.keys.find(c.key_id);
  if (key == keys.keys.end()) return std::unexpected(E{E::UnknownKey{c.key_id}});
  // The signature covers the metadata text exactly as received. Parsing and writing it out again
  // could change spacing or member order and make a good signature fail.
  if (auto s = verify_signature_hex(metadata_json, signature_hex, key->second); !s) return std::unexpected(s.error());
  if (c.channel != keys.pinned_channel)
    return std::unexpected(E{E::ChannelMismatch{keys.pinned_channel, c.channel}});
  // The expiry moment itself still passes: with expiry 1000, a time of 1000 is accepted and 1001
  // is not.
  if (keys.now_ms > c.expires_at_ms) return std::unexpected(E{E::Expired{keys.now_ms, c.expires_at_ms}});
  // The version must be above the floor, not equal to it: with floor 12, version 12 is refused and
  // 13 passes.
  if (c.version <= keys.version_floor) return std::unexpected(E{E::Rollback{keys.version_floor, c.version}});
  return {};
}

// The signed digest may be written in upper case, so it is lowered before comparing. The error
// keeps the spelling that was signed.
VerifyResult<void> check_digest(std::string_view signed_digest, std::string_view bytes) {
  auto actual = crypto::hashing::sha256_hex(bytes);
  if (proto::text::ascii_lower(signed_digest) == actual) return {};
  return std::unexpected(E{E::ArtifactMismatch{std::string(signed_digest), actual}});
}

// The broker ABI is tested first and must match exactly. With ABI 3 and brain IPC 5 running, a
// release with ABI 4 is BrokerBreaking whatever its IPC, one with ABI 3 and IPC 4 is
// BrokerCompatible, and one with ABI 3 and IPC 5 or 6 is BrainOnly.
CompatVerdict verdict_of(RunningAbi running, std::uint32_t brain_ipc, std::uint32_t broker_abi) {
  if (broker_abi != running.broker_resource_abi) return CompatVerdict::BrokerBreaking;
  if (brain_ipc < running.brain_ipc_version) return CompatVerdict::BrokerCompatible;
  return CompatVerdict::BrainOnly;
}

}  // namespace

std::string ReleaseVerifyError::text() const {
  // There is one overload for each kind of error, so adding a kind without a text here does not
  // compile.
  struct V {
    std::string operator()(const Malformed& e) const { return "malformed release: " + e.text; }
    std::string operator()(const UnknownKey& e) const { return "unknown signing key id " + e.key_id; }
    std::string operator()(const RevokedKey& e) const { return "revoked signing key id " + e.key_id; }
    std::string operator()(const BadSignature&) const { return "signature did not verify"; }
    std::string operator()(const ChannelMismatch& e) const {
      return "channel " + e.got + " does not match pinned " + e.pinned;
    }
    std::string operator()(const Expired& e) const {
      return "release metadata expired (" + std::to_string(e.now_ms) + " > " + std::to_string(e.expires_at_ms) + ")";
    }
    std::string operator()(const Rollback& e) const {
      return "rollback rejected: candidate " + std::to_string(e.candidate) + " not greater than current " +
             std::to_string(e.current);
    }
    std::string operator()(const ArtifactMismatch& e) const {
      return "artifact digest mismatch: signed " + e.signed_digest + ", actual " + e.actual;
    }
    std::string operator()(const NoArtifactForPlatform& e) const { return "no artifact for platform " + e.platform; }
  };
  return std::visit(V{}, v);
}

std::string_view ReleaseVerifyError::name() const {
  // Looked up by the variant's index, so the names must stay in the order of its alternatives; a
  // new alternative needs its name at the same position.
  static constexpr std::array<std::string_view, 9> names = {
      "Malformed", "UnknownKey", "RevokedKey", "BadSignature", "ChannelMismatch",
      "Expired",   "Rollback",   "ArtifactMismatch", "NoArtifactForPlatform"};
  return names[v.index()];
}

std::string_view verdict_name(CompatVerdict v) {
  switch (v) {
    case CompatVerdict::BrainOnly: return "BrainOnly";
    case CompatVerdict::BrokerCompatible: return "BrokerCompatible";
    case CompatVerdict::BrokerBreaking: return "BrokerBreaking";
  }
  return "BrainOnly";
}

// "0aff" becomes the two bytes 10 and 255. Empty text gives an empty result rather than an error,
// so callers check the length they need.
qel::Result<std::string, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("hex length " + std::to_string(text.size()) + " is odd");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked before they are combined, because digit_value gives a negative
    // number for anything else.
    for (std::size_t j = i; j < i + 2; ++j) {
      if (crypto::hex::digit_value(text[j]) < 0) {
        static constexpr char digits[] = "0123456789abcdef";
        // Plain char may be signed; without the cast, a byte above 127 could give a negative index
        // into `digits`.
        const auto b = static_cast<unsigned char>(text[j]);
        return std::unexpected(std::string("non-hex byte 0x") + digits[b >> 4] + digits[b & 15]);
      }
    }
    out += static_cast<char>(crypto::hex::digit_value(text[i]) * 16 + crypto::hex::digit_value(text[i + 1]));
  }
  return out;
}

VerifyResult<VerifyingKey> parse_public_key_hex(std::string_view text) {
  auto bytes = decode_hex(text);
  if (!bytes) return std::unexpected(malformed(bytes.error()));
  // The length must be right before the copy below, since the key is an array of fixed size. 32
  // bytes means 64 hex digits.
  if (bytes->size() != crypto::ed25519::key_len)
    return std::unexpected(malformed("public key is " + std::to_string(bytes->size()) + " bytes, want 32"));
  VerifyingKey k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  // Not every 32-byte value is a point on the curve, so a bad key is refused when it is loaded and
  // not first at a signature check.
  if (!crypto::ed25519::decodes_to_point(k)) return std::unexpected(malformed("signature error"));
  return k;
}

TrustedKeySet load_trusted_keys(const std::filesystem::path& keys_file, std::uint64_t version_floor,
                                std::uint64_t now_ms) {
  TrustedKeySet set;
  wire::ReleaseKeysFile file;
  // If the file is missing or does not parse, `file` stays empty, and the built-in keys and the
  // channel "stable" apply.
  if (auto text = platform::fs::read_state_file(keys_file)) {
    if (auto parsed = wire::ReleaseKeysFile::from_json(*text)) file = std::move(*parsed);
  }
  for (const auto& b : kBuiltin) {
    auto value = platform::settings::text(b.setting);
    if (!value) continue;  // not provisioned in this environment
    // A key that does not parse is reported and left out, while the remaining keys still load.
    if (auto k = parse_public_key_hex(*value)) set.keys.insert_or_assign(std::string(b.id), *k);
    else proto::oneline::emit("RELEASE_KEY_BAD:builtin:" + std::string(b.id) + " \u2014 skipped (not a valid key)");
  }
  // Runs after the built-in keys, so an entry in the file with the same id replaces the built-in
  // one.
  for (const auto& [id, hex] : file.keys) {
    if (auto k = parse_public_key_hex(hex)) set.keys.insert_or_assign(id, *k);
    else proto::oneline::emit("RELEASE_KEY_BAD:" + id + " \u2014 skipped (not a valid key)");
  }
  // Revoked ids are not taken out of `keys`; check_claims refuses them. A set can therefore be
  // non-empty and still hold only revoked keys.
  set.revoked = std::set<std::string>(file.revoked.begin(), file.revoked.end());
  set.pinned_channel = file.channel ? *file.channel : "stable";
  set.version_floor = version_floor;
  // The time is fixed when the set is loaded. A set kept for long goes on judging expiry by that
  // moment.
  set.now_ms = now_ms;
  return set;
}

std::filesystem::path node_release_keys_path() { return store::perch::identity_dir() / "release-keys.json"; }

TrustedKeySet load_node_release_keys(std::uint64_t version_floor, std::uint64_t now_ms) {
  return load_trusted_keys(node_release_keys_path(), version_floor, now_ms);
}

// Malformed means the signature text could not be read as 64 bytes (128 hex digits); BadSignature
// means it was well formed but does not belong to this message and key.
VerifyResult<void> verify_signature_hex(std::string_view message, std::string_view signature_hex,
                                        const VerifyingKey& key) {
  auto sig = decode_hex(signature_hex);
  if (!sig) return std::unexpected(malformed(sig.error()));
  if (sig->size() != crypto::ed25519::signature_len)
    return std::unexpected(malformed("signature is " + std::to_string(sig->size()) + " bytes, want 64"));
  crypto::ed25519::Signature s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  if (!crypto::ed25519::verify(key, message, s)) return std::unexpected(E{E::BadSignature{}});
  return {};
}

VerifyResult<wire::ReleaseMetadata> parse_release_metadata(std::string_view metadata_json) {
  auto m = wire::ReleaseMetadata::from_json(metadata_json);
  if (!m) return std::unexpected(malformed(m.error().text()));
  return *m;
}

// The metadata has to be parsed before its signature is checked, because it names the key to check
// with. It is returned only once check_claims has passed. The binary is not looked at.
VerifyResult<wire::ReleaseMetadata> verify_single_release(const wire::SignedRelease& r, const TrustedKeySet& keys) {
  auto m = parse_release_metadata(r.metadata_json);
  if (!m) return m;
  if (auto c = check_claims({m->key_id, m->channel, m->expires_at_ms, m->version}, r.metadata_json, r.signature_hex,
                            keys);
      !c)
    return std::unexpected(c.error());
  return m;
}

// Covers the set as a whole and says nothing about any one platform; for that, callers go on to
// find_set_artifact and check_set_artifact.
VerifyResult<wire::UpdateSetMetadata> verify_signed_update_set(const wire::SignedUpdateSet& s,
                                                               const TrustedKeySet& keys) {
  auto m = wire::UpdateSetMetadata::from_json(s.metadata_json);
  if (!m) return std::unexpected(malformed(m.error().text()));
  if (auto c = check_claims({m->key_id, m->channel, m->expires_at_ms, m->version}, s.metadata_json, s.signature_hex,
                            keys);
      !c)
    return std::unexpected(c.error());
  return *m;
}

// Checks the signature against the key given and nothing more: revocation, channel, expiry and
// version floor are not consulted, and the key id in the metadata is not compared.
VerifyResult<wire::ReleaseMetadata> verify_release_with_key(const wire::SignedRelease& r, const VerifyingKey& key) {
  auto m = parse_release_metadata(r.metadata_json);
  if (!m) return m;
  if (auto s = verify_signature_hex(r.metadata_json, r.signature_hex, key); !s) return std::unexpected(s.error());
  return m;
}

// Expects metadata whose signature was already verified, since the digest is worth no more than
// the signature over it.
VerifyResult<void> check_release_artifact(const wire::ReleaseMetadata& m, std::string_view artifact) {
  return check_digest(m.artifact_sha256, artifact);
}

// The platform must match an entry's key exactly; the entry is returned as a copy.
VerifyResult<wire::UpdateArtifactMetadata> find_set_artifact(const wire::UpdateSetMetadata& m,
                                                             std::string_view platform) {
  auto it = m.artifacts.find(std::string(platform));
  if (it == m.artifacts.end()) return std::unexpected(E{E::NoArtifactForPlatform{std::string(platform)}});
  return it->second;
}

// A platform missing from the set and bytes that do not match are reported as different errors.
VerifyResult<void> check_set_artifact(const wire::UpdateSetMetadata& m, std::string_view platform,
                                      std::string_view artifact) {
  auto a = find_set_artifact(m, platform);
  if (!a) return std::unexpected(a.error());
  return check_digest(a->artifact_sha256, artifact);
}

VerifyResult<void> check_set_docs(const wire::UpdateSetMetadata& m, std::string_view bundle) {
  // Docs are optional in a set, so a bundle offered for a set without the entry has no digest to
  // match and is refused.
  if (!m.docs) return std::unexpected(malformed("set carries no docs entry"));
  return check_digest(m.docs->sha256, bundle);
}

// Success means that the signature, claims and digest hold, not that the release fits: the result
// can still carry BrokerBreaking, so callers must look at the verdict.
VerifyResult<ArtifactCompat> verify_release_and_artifact(RunningAbi running, const wire::SignedRelease& r,
                                                         std::string_view artifact, const TrustedKeySet& keys) {
  auto m = verify_single_release(r, keys);
  if (!m) return std::unexpected(m.error());
  if (auto c = check_release_artifact(*m, artifact); !c) return std::unexpected(c.error());
  return ArtifactCompat{m->brain_ipc_version, m->broker_resource_abi,
                        verdict_of(running, m->brain_ipc_version, m->broker_resource_abi)};
}

VerifyResult<ArtifactCompat> verify_set_and_artifact(RunningAbi running, const wire::SignedUpdateSet& s,
                                                     std::string_view platform, std::string_view artifact,
                                                     const TrustedKeySet& keys) {
  auto m = verify_signed_update_set(s, keys);
  if (!m) return std::unexpected(m.error());
  // The interface versions come from this platform's entry, so the verdict can differ between
  // platforms of the same set.
  auto a = find_set_artifact(*m, platform);
  if (!a) return std::unexpected(a.error());
  if (auto c = check_set_artifact(*m, platform, artifact); !c) return std::unexpected(c.error());
  return ArtifactCompat{a->brain_ipc_version, a->broker_resource_abi,
                        verdict_of(running, a->brain_ipc_version, a->broker_resource_abi)};
}

}  // namespace qel::client::update_verify
