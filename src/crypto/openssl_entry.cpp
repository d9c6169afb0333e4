// The OpenSSL module's one export: its table.
#include "crypto/openssl_module.hpp"

extern "C" __attribute__((visibility("default"))) const qel::crypto::OpensslModule* qel_ossl_module() {
  static constexpr qel::crypto::OpensslModule m = {
      sizeof(qel::crypto::OpensslModule), qel::crypto::openssl_sha1, qel::crypto::openssl_hmac_sha1,
      qel::crypto::openssl_hkdf_sha256, qel::crypto::rsa::openssl_verify_rs256_spki};
  return &m;
}
