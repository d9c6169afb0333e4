// The mesh key and the seed-proof messages: each side of a mesh connection shows an
// HMAC tag that only a holder of a subnet's seed can make, bound to both node ids,
// both nonces and the side that made it. No seed ever crosses the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace qel::net::seedproof {

inline constexpr std::size_t kIdLen = 32;
inline constexpr std::size_t kNonceLen = 32;
inline constexpr std::size_t kTagLen = 32;
inline constexpr std::size_t kKeyLen = 32;
// More tags in one set is a malformed message.
inline constexpr std::size_t kMaxProofEntries = 2;

using NodeIdBytes = std::array<std::uint8_t, kIdLen>;
using Nonce = std::array<std::uint8_t, kNonceLen>;
using ProofTag = std::array<std::uint8_t, kTagLen>;

enum class Role : std::uint8_t { Dialer, Acceptor };
// "dialer" or "acceptor", as it enters the tag.
std::string_view role_text(Role role);

// A subnet's key for one epoch; overwritten with zeros when destroyed.
class MeshKey {
 public:
  MeshKey() = default;
  explicit MeshKey(const std::array<std::uint8_t, kKeyLen>& b) : b_(b) {}
  MeshKey(const MeshKey&) = default;
  MeshKey& operator=(const MeshKey&) = default;
  ~MeshKey();

  std::span<const std::uint8_t, kKeyLen> span() const { return b_; }

 private:
  std::array<std::uint8_t, kKeyLen> b_{};
};

// What a tag covers; both sides build it alike, ids and nonces placed by role.
struct ProofTranscript {
  std::string subnet;
  std::uint64_t epoch = 0;
  NodeIdBytes dialer_id{};
  NodeIdBytes acceptor_id{};
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

// Tags 0 and 1 belong to the format but are never sent.
struct Reserved0 {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const Reserved0&) const = default;
};
struct Reserved1 {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const Reserved1&) const = default;
};
struct SubnetOffer {
  Nonce nonce{};
  std::vector<std::string> names;
  bool operator==(const SubnetOffer&) const = default;
};
struct ProofEntry {
  std::uint64_t epoch = 0;
  ProofTag tag{};
  bool operator==(const ProofEntry&) const = default;
};
struct ProofSet {
  std::vector<ProofEntry> entries;  // at most two: the current epoch's, then the previous one's
  bool operator==(const ProofSet&) const = default;
};
using SeedProofMessage = std::variant<Reserved0, Reserved1, SubnetOffer, ProofSet>;

// HKDF-SHA-256 of the seed, info "qel-core/mesh/mk/v1" || u32 name length || name ||
// u64 epoch. The error is an internal one (the crypto provider failed).
qel::Result<MeshKey, std::string> derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view name,
                                                  std::uint64_t epoch);

ProofTag seed_proof_mac(const ProofTranscript& transcript, const MeshKey& key, Role role);

// True only for exactly 32 received bytes equal to the recomputed tag; compared in
// constant time.
bool verify_mac(const ProofTranscript& transcript, const MeshKey& key, Role role,
                std::span<const std::uint8_t> received);

std::vector<std::uint8_t> encode_message(const SeedProofMessage& message);
// None for every malformed input: no partial message, no reason.
std::optional<SeedProofMessage> decode_message(std::span<const std::uint8_t> bytes);

}  // namespace qel::net::seedproof
