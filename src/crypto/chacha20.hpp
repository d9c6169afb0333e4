// ChaCha20 as RFC 8439 gives it: 32-byte key, 12-byte nonce, 32-bit block counter.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qel::crypto {

using ChaChaKey = std::array<std::uint8_t, 32>;
using ChaChaNonce = std::array<std::uint8_t, 12>;

// XORs `data` in place with the keystream that starts at block `counter`.
void chacha20_xor(const ChaChaKey& key, const ChaChaNonce& nonce, std::uint32_t counter,
                  std::span<std::uint8_t> data);

}  // namespace qel::crypto
