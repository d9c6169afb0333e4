// SHA-1 and HMAC-SHA-1, for one-time codes only (RFC 4226 fixes the hash).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::crypto {

inline constexpr std::size_t sha1_len = 20;
using Sha1Digest = std::array<std::uint8_t, sha1_len>;

Sha1Digest sha1(std::span<const std::uint8_t> bytes);
Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

}  // namespace qel::crypto
