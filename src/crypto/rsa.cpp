#include "crypto/rsa.hpp"
#include "crypto/openssl_module.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace qel::crypto::rsa {

namespace {

std::string last_openssl_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

qel::Result<Rs256Verdict, std::string> openssl_verify_rs256_spki(std::span<const std::uint8_t> spki_der,
                                                                  std::string_view message,
                                                                  std::span<const std::uint8_t> signature) {
  const unsigned char* p = spki_der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())), &EVP_PKEY_free);
  if (!key) return std::unexpected(last_openssl_error("no key in the DER bytes"));
  if (p != spki_der.data() + spki_der.size()) {
    ERR_clear_error();
    return std::unexpected(std::string("trailing bytes after the SubjectPublicKeyInfo"));
  }
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return std::unexpected(std::string("the key is not an RSA key"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
    return std::unexpected(last_openssl_error("the verifier could not be set up"));
  int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  return ok == 1 ? Rs256Verdict::Verified : Rs256Verdict::BadSignature;
}

}  // namespace qel::crypto::rsa
