// The calls that need OpenSSL, each through the OpenSSL module's table.
#include "crypto/openssl_module.hpp"

namespace qel::crypto {

Sha1Digest sha1(std::span<const std::uint8_t> bytes) { return openssl_module().sha1(bytes); }

Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  return openssl_module().hmac_sha1(key, message);
}

qel::Result<void, std::string> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                           std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  return openssl_module().hkdf_sha256(salt, ikm, info, out);
}

namespace rsa {
qel::Result<Rs256Verdict, std::string> verify_rs256_spki(std::span<const std::uint8_t> spki_der,
                                                          std::string_view message,
                                                          std::span<const std::uint8_t> signature) {
  return openssl_module().verify_rs256_spki(spki_der, message, signature);
}
}  // namespace rsa

}  // namespace qel::crypto
