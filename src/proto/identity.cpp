/*
 * Makes key pairs and checks public keys, leaving the curve work to the crypto library. A new pair
 * is a random seed passed through `keypair_from_seed`; a key read from hex ends in
 * `public_key_from_bytes`, which admits only bytes that decode to a curve point. Temporary copies
 * of a secret are wiped once used.
 */
#include "proto/identity.hpp"

#include <algorithm>

#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "platform/result.hpp"

namespace qel::proto::identity {

std::string KeyParseError::message() const {
  struct Visit {
    std::string operator()(const BadHex&) const { return "invalid hex"; }
    std::string operator()(const BadLength& e) const {
      return "bad length: expected " + std::to_string(e.expected) + " bytes, got " + std::to_string(e.got);
    }
    std::string operator()(const BadPublicKey&) const { return "invalid ed25519 public key"; }
  };
  // `std::visit` needs a call operator for each alternative, so a new error kind does not compile
  // until it has its text here and in `debug`.
  return std::visit(Visit{}, v);
}

std::string KeyParseError::debug() const {
  struct Visit {
    std::string operator()(const BadHex&) const { return "BadHex"; }
    std::string operator()(const BadLength& e) const {
      return "BadLength { expected: " + std::to_string(e.expected) + ", got: " + std::to_string(e.got) + " }";
    }
    std::string operator()(const BadPublicKey&) const { return "BadPublicKey"; }
  };
  return std::visit(Visit{}, v);
}

std::string fmt_key_parse_error(const KeyParseError& e) { return e.message(); }

namespace {

}  // namespace

KeyPair::~KeyPair() { crypto::random::wipe(secret_); }

KeyPair generate_keypair() {
  KeyBytes secret;
  crypto::random::fill(secret);
  KeyPair kp = keypair_from_seed(secret);
  // The pair is built from the seed first; wiping earlier would make a key from the wiped bytes.
  crypto::random::wipe(secret);
  return kp;
}

KeyPair keypair_from_seed(std::span<const std::uint8_t, key_len> secret) {
  KeyBytes pub = crypto::ed25519::public_from_secret(secret);
  KeyBytes s;
  std::copy(secret.begin(), secret.end(), s.begin());
  KeyPair kp(s, pub);
  crypto::random::wipe(s);
  return kp;
}

qel::Result<PublicKey, KeyParseError> public_key_from_bytes(std::span<const std::uint8_t, key_len> bytes) {
  if (!crypto::ed25519::decodes_to_point(bytes)) return std::unexpected(KeyParseError{KeyParseError::BadPublicKey{}});
  KeyBytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return PublicKey(b);
}

std::string to_hex(std::span<const std::uint8_t, key_len> bytes) { return crypto::hex::lower(bytes); }

qel::Result<PublicKey, KeyParseError> parse_public_key_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(KeyParseError{KeyParseError::BadHex{}});
  const std::size_t n = text.size() / 2;
  KeyBytes b{};
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = crypto::hex::digit_value(text[2 * i]);
    const int lo = crypto::hex::digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(KeyParseError{KeyParseError::BadHex{}});
    // Digits beyond `key_len` are still checked and counted, just not stored, so the error can
    // give the true length.
    if (i < key_len) b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Bad hex is reported ahead of a wrong length. Empty text has no bad digit and gives BadLength
  // with 0 bytes.
  if (n != key_len) return std::unexpected(KeyParseError{KeyParseError::BadLength{key_len, n}});
  return public_key_from_bytes(b);
}

}  // namespace qel::proto::identity
