// SHA-512 of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::crypto {

inline constexpr std::size_t sha512_len = 64;
using Sha512Digest = std::array<std::uint8_t, sha512_len>;

Sha512Digest sha512(std::span<const std::uint8_t> bytes);

}  // namespace qel::crypto
