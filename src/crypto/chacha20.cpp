/*
 * Runs libsodium's IETF ChaCha20 over the caller's buffer; repeating a call with the same
 * arguments restores the data.
 */
#include "crypto/chacha20.hpp"

#include <sodium.h>

namespace qel::crypto {

void chacha20_xor(const ChaChaKey& key, const ChaChaNonce& nonce, std::uint32_t counter,
                  std::span<std::uint8_t> data) {
  crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), nonce.data(), counter, key.data());
}

}  // namespace qel::crypto
