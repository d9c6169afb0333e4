#include "crypto/ed25519.hpp"

#include <sodium.h>

#include <cstdlib>

namespace qel::crypto::ed25519 {

namespace {

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace

Key public_from_secret(std::span<const std::uint8_t, key_len> secret) {
  ensure_sodium();
  Key pub{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_seed_keypair(pub.data(), sk, secret.data()) != 0) std::abort();
  sodium_memzero(sk, sizeof sk);
  return pub;
}

Signature sign(std::span<const std::uint8_t, key_len> secret, std::string_view message) {
  ensure_sodium();
  Key pub{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_seed_keypair(pub.data(), sk, secret.data()) != 0) std::abort();
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool verify(std::span<const std::uint8_t, key_len> public_key, std::string_view message,
            std::span<const std::uint8_t, signature_len> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

}  // namespace qel::crypto::ed25519
