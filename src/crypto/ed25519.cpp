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

bool decodes_to_point(std::span<const std::uint8_t, key_len> enc) {
  // y >= p = 2^255 - 19 (the sign bit aside) is refused: bytes 1..30 all 0xff, the last
  // 0x7f and the first at least 0xed.
  const bool sign = (enc[31] & 0x80) != 0;
  const std::uint8_t top = enc[31] & 0x7F;
  bool middle_ones = true, middle_zeros = true;
  for (std::size_t i = 1; i < key_len - 1; ++i) {
    middle_ones = middle_ones && enc[i] == 0xFF;
    middle_zeros = middle_zeros && enc[i] == 0;
  }
  if (middle_ones && top == 0x7F && enc[0] >= 0xED) return false;
  // x = 0 only for y = 1 and y = p - 1, which have no negative x.
  if (sign && ((middle_zeros && top == 0 && enc[0] == 1) || (middle_ones && top == 0x7F && enc[0] == 0xEC)))
    return false;
  // Whether x^2 = (y^2 - 1) / (d y^2 + 1) has a root: libsodium decodes both operands of an
  // addition so, small-order points included (its point check would also refuse those).
  ensure_sodium();
  static constexpr std::uint8_t identity[key_len] = {1};
  std::uint8_t sum[key_len];
  return crypto_core_ed25519_add(sum, enc.data(), identity) == 0;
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
