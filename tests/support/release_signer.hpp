// A release key a test makes for itself, and signed envelopes made with it. Header
// only: the support library stays below crypto, and every binary that signs links it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "crypto/hashing.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "support/files.hpp"

namespace qel::test {

struct ReleaseSigner {
  std::string key_id = "test-release-key";
  std::array<std::uint8_t, 32> secret{};

  ReleaseSigner() { crypto::random::fill(secret); }
  explicit ReleaseSigner(std::string id) : ReleaseSigner() { key_id = std::move(id); }

  std::string public_hex() const { return crypto::hex::lower(crypto::ed25519::public_from_secret(secret)); }
  std::string sign_hex(std::string_view message) const {
    return crypto::hex::lower(crypto::ed25519::sign(secret, message));
  }
  // {"metadata_json": ..., "signature_hex": ...} over exactly `metadata`.
  std::string envelope(std::string_view metadata) const { return envelope_with(metadata, sign_hex(metadata)); }
  // The same with any signature text.
  static std::string envelope_with(std::string_view metadata, std::string_view signature_hex) {
    std::string out = "{\n  \"metadata_json\": \"";
    for (char c : metadata) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\",\n  \"signature_hex\": \"" + std::string(signature_hex) + "\"\n}";
  }
  // release-keys.json trusting this key (and pinning `channel` when given).
  std::string keys_file(std::string_view channel = {}) const {
    std::string out = "{\"keys\":{\"" + key_id + "\":\"" + public_hex() + "\"}";
    if (!channel.empty()) out += ",\"channel\":\"" + std::string(channel) + "\"";
    return out + "}";
  }
  void trust_in(const std::filesystem::path& home, std::string_view channel = {}) const {
    put(home / "identity" / "release-keys.json", keys_file(channel));
  }
};

// The metadata text of an update set with one artifact for `platform`.
inline std::string set_metadata(std::string_view key_id, std::uint64_t version, std::string_view platform,
                                std::string_view artifact, std::uint64_t expires_at_ms = 4102444800000ull,
                                std::string_view channel = "stable", std::uint32_t broker_abi = 1,
                                std::uint32_t brain_ipc = 1) {
  return "{\"version\":" + std::to_string(version) + ",\"channel\":\"" + std::string(channel) +
         "\",\"expires_at_ms\":" + std::to_string(expires_at_ms) + ",\"key_id\":\"" + std::string(key_id) +
         "\",\"artifacts\":{\"" + std::string(platform) + "\":{\"artifact_sha256\":\"" +
         crypto::hashing::sha256_hex(artifact) + "\",\"brain_ipc_version\":" + std::to_string(brain_ipc) +
         ",\"broker_resource_abi\":" + std::to_string(broker_abi) + "}},\"product_version\":\"0." +
         std::to_string(version) + ".0\"}";
}

// The metadata text of a single release of `artifact`.
inline std::string single_metadata(std::string_view key_id, std::uint64_t version, std::string_view artifact,
                                   std::uint64_t expires_at_ms = 4102444800000ull,
                                   std::string_view channel = "stable") {
  return "{\"version\":" + std::to_string(version) + ",\"channel\":\"" + std::string(channel) +
         "\",\"expires_at_ms\":" + std::to_string(expires_at_ms) + ",\"key_id\":\"" + std::string(key_id) +
         "\",\"artifact_sha256\":\"" + crypto::hashing::sha256_hex(artifact) +
         "\",\"brain_ipc_version\":1,\"broker_resource_abi\":1}";
}

// An update set as a release carries it: any number of artifacts, each with the
// release asset that holds it, and an optional docs bundle.
struct SetSpec {
  std::uint64_t version = 2;
  std::string channel = "stable";
  std::uint64_t expires_at_ms = 4102444800000ull;
  std::string product_version = "0.70.0";
  std::map<std::string, std::pair<std::string, std::string>> artifacts;  // platform -> {asset, bytes}
  std::optional<std::pair<std::string, std::string>> docs;                // {asset, bundle bytes}
  std::uint32_t broker_resource_abi = 1;
};

inline std::string set_metadata(const SetSpec& s, std::string_view key_id) {
  std::string arts;
  for (const auto& [platform, art] : s.artifacts)
    arts += (arts.empty() ? "" : ",") + std::string("\"") + platform + "\":{\"artifact_sha256\":\"" +
            crypto::hashing::sha256_hex(art.second) +
            "\",\"brain_ipc_version\":1,\"broker_resource_abi\":" + std::to_string(s.broker_resource_abi) +
            ",\"asset_name\":\"" + art.first + "\"}";
  std::string out = "{\"version\":" + std::to_string(s.version) + ",\"channel\":\"" + s.channel +
                    "\",\"expires_at_ms\":" + std::to_string(s.expires_at_ms) + ",\"key_id\":\"" +
                    std::string(key_id) + "\",\"artifacts\":{" + arts + "},\"product_version\":\"" +
                    s.product_version + "\"";
  if (s.docs)
    out += ",\"docs\":{\"asset_name\":\"" + s.docs->first + "\",\"sha256\":\"" +
           crypto::hashing::sha256_hex(s.docs->second) + "\"}";
  return out + "}";
}

inline std::string signed_set(const SetSpec& s, const ReleaseSigner& signer) {
  return signer.envelope(set_metadata(s, signer.key_id));
}

}  // namespace qel::test
