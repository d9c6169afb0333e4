// Ed25519 key math: the public key of a secret, whether 32 bytes are a curve point,
// and detached signatures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::crypto::ed25519 {

inline constexpr std::size_t key_len = 32;
using Key = std::array<std::uint8_t, key_len>;

// The public key of a 32-byte secret (the RFC 8032 private key).
Key public_from_secret(std::span<const std::uint8_t, key_len> secret);

// RFC 8032 5.1.3 point decoding, reduced to the question whether it succeeds.
// Small-order and mixed-order points decode and are therefore accepted; only a
// y >= p, a y with no matching x, or x = 0 with the sign bit set is refused.
bool decodes_to_point(std::span<const std::uint8_t, key_len> enc);

inline constexpr std::size_t signature_len = 64;
using Signature = std::array<std::uint8_t, signature_len>;

// The RFC 8032 signature of `message` by the key pair of a 32-byte secret.
Signature sign(std::span<const std::uint8_t, key_len> secret, std::string_view message);
// Whether `signature` is a valid RFC 8032 signature of `message` under `public_key`.
bool verify(std::span<const std::uint8_t, key_len> public_key, std::string_view message,
            std::span<const std::uint8_t, signature_len> signature);

}  // namespace qel::crypto::ed25519
