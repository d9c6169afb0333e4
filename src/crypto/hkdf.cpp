#include "crypto/hkdf.hpp"
#include "crypto/openssl_module.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>

namespace qel::crypto {

namespace {

std::string last_openssl_error(const char* step) {
  std::string text = step;
  if (unsigned long e = ERR_get_error(); e != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  ERR_clear_error();
  return text;
}

}  // namespace

qel::Result<void, std::string> openssl_hkdf_sha256(std::span<const std::uint8_t> salt,
                                                   std::span<const std::uint8_t> ikm,
                                                   std::span<const std::uint8_t> info,
                                                   std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > 255 * 32) return std::unexpected(std::string("hkdf: bad output length"));
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::unexpected(last_openssl_error("hkdf: fetch"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::unexpected(last_openssl_error("hkdf: context"));

  // OpenSSL's parameters are not const-correct; it only reads these buffers.
  auto octets = [](const char* key, std::span<const std::uint8_t> b) {
    static const unsigned char empty = 0;
    void* p = b.empty() ? const_cast<unsigned char*>(&empty) : const_cast<std::uint8_t*>(b.data());
    return OSSL_PARAM_construct_octet_string(key, p, b.size());
  };
  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // No salt parameter at all means the standard's zero salt.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n++] = OSSL_PARAM_construct_end();

  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::unexpected(last_openssl_error("hkdf: derive"));
  return {};
}

}  // namespace qel::crypto
