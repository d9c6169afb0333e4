// Signed releases made by a test: an Ed25519 key the test trusts through a state
// home's release-keys.json, update sets and single releases signed with it, and the
// envelopes as the release assets and the staging directory hold them.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

namespace qel::e2e {

inline std::string sha256_hex(const std::string& bytes) { return crypto::hex::lower(crypto::sha256(bytes)); }

struct ReleaseKey {
  std::string id = "test-key";
  std::array<std::uint8_t, 32> seed{};

  explicit ReleaseKey(std::uint8_t fill = 0x31, std::string key_id = "test-key") : id(std::move(key_id)) {
    seed.fill(fill);
  }
  std::string public_hex() const { return crypto::hex::lower(crypto::ed25519::public_from_secret(seed)); }
  std::string sign_hex(const std::string& text) const { return crypto::hex::lower(crypto::ed25519::sign(seed, text)); }

  // identity/release-keys.json of `home` trusting this key (and `channel` pinned when given).
  void trust_in(const std::filesystem::path& home, const std::optional<std::string>& channel = std::nullopt) const {
    nlohmann::ordered_json j{{"keys", {{id, public_hex()}}}};
    if (channel) j["channel"] = *channel;
    std::filesystem::create_directories(home / "identity");
    std::ofstream(home / "identity" / "release-keys.json") << j.dump();
  }
};

// What goes into an update set's metadata.
struct SetSpec {
  std::uint64_t version = 2;
  std::string channel = "stable";
  std::uint64_t expires_at_ms = 4102444800000ull;  // 2100
  std::string product_version = "0.70.0";
  // platform -> {asset name, bytes the digest is taken over}
  std::map<std::string, std::pair<std::string, std::string>> artifacts;
  std::optional<std::pair<std::string, std::string>> docs;  // asset name, bundle bytes
  std::uint32_t broker_resource_abi = 1;
};

inline std::string set_metadata(const SetSpec& s, const std::string& key_id) {
  nlohmann::ordered_json arts = nlohmann::ordered_json::object();
  for (const auto& [platform, art] : s.artifacts)
    arts[platform] = {{"artifact_sha256", sha256_hex(art.second)},
                      {"brain_ipc_version", 1},
                      {"broker_resource_abi", s.broker_resource_abi},
                      {"asset_name", art.first}};
  nlohmann::ordered_json m{{"version", s.version},   {"channel", s.channel},   {"expires_at_ms", s.expires_at_ms},
                           {"key_id", key_id},       {"artifacts", arts},      {"product_version", s.product_version}};
  if (s.docs) m["docs"] = {{"asset_name", s.docs->first}, {"sha256", sha256_hex(s.docs->second)}};
  return m.dump();
}

// {"metadata_json": ..., "signature_hex": ...} over `metadata`, signed by `key`.
inline std::string envelope(const std::string& metadata, const std::string& signature_hex) {
  return nlohmann::ordered_json{{"metadata_json", metadata}, {"signature_hex", signature_hex}}.dump(2);
}
inline std::string signed_set(const SetSpec& s, const ReleaseKey& key) {
  const auto m = set_metadata(s, key.id);
  return envelope(m, key.sign_hex(m));
}

}  // namespace qel::e2e
