#include "crypto/sha1.hpp"
#include "crypto/openssl_module.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qel::crypto {

Sha1Digest openssl_sha1(std::span<const std::uint8_t> bytes) {
  Sha1Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

Sha1Digest openssl_hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Sha1Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len);
  return out;
}

}  // namespace qel::crypto
