#include "crypto/sha512.hpp"

#include <sodium.h>

namespace qel::crypto {

Sha512Digest sha512(std::span<const std::uint8_t> bytes) {
  Sha512Digest out{};
  crypto_hash_sha512(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace qel::crypto
