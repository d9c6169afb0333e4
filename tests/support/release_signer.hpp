// A release key a test makes for itself, and signed envelopes made with it. Header
// only: the support library stays below crypto, and every binary that signs links it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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

}  // namespace qel::test
