// The OpenSSL module's one entry (libqel_ossl.so: sha1.cpp, hkdf.cpp and rsa.cpp, the
// only units that call OpenSSL) and the table it returns. The functions of sha1.hpp,
// hkdf.hpp and rsa.hpp call through it (openssl_calls.cpp), so that only the calls that
// need OpenSSL map it: linked in, its relocations and set-up cost every start about a
// third of `qel --version`. Tests and benches link the module's units instead
// (openssl_linked.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/hkdf.hpp"
#include "crypto/rsa.hpp"
#include "crypto/sha1.hpp"

namespace qel::crypto {

struct OpensslModule {
  std::uint32_t size;  // sizeof(OpensslModule) of the build that made the module
  Sha1Digest (*sha1)(std::span<const std::uint8_t> bytes);
  Sha1Digest (*hmac_sha1)(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
  qel::Result<void, std::string> (*hkdf_sha256)(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                                std::span<const std::uint8_t> info, std::span<std::uint8_t> out);
  qel::Result<rsa::Rs256Verdict, std::string> (*verify_rs256_spki)(std::span<const std::uint8_t> spki_der,
                                                                   std::string_view message,
                                                                   std::span<const std::uint8_t> signature);
};

// The table of the module the calls go through: the linked one or the loaded one.
// Where the module cannot be had, the first call says why on standard error
// ("OSSL_MODULE_FAIL: ...") and ends the process.
const OpensslModule& openssl_module();

// The module's functions.
Sha1Digest openssl_sha1(std::span<const std::uint8_t> bytes);
Sha1Digest openssl_hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
qel::Result<void, std::string> openssl_hkdf_sha256(std::span<const std::uint8_t> salt,
                                                   std::span<const std::uint8_t> ikm,
                                                   std::span<const std::uint8_t> info, std::span<std::uint8_t> out);
namespace rsa {
qel::Result<Rs256Verdict, std::string> openssl_verify_rs256_spki(std::span<const std::uint8_t> spki_der,
                                                                  std::string_view message,
                                                                  std::span<const std::uint8_t> signature);
}  // namespace rsa

}  // namespace qel::crypto

// The module's one exported function.
extern "C" const qel::crypto::OpensslModule* qel_ossl_module();
