// Node identity: Ed25519 key pairs, checked public keys and their hexadecimal text.
//
// A node id is the node's 32-byte public key, written as 64 lower-case hexadecimal
// characters. The endpoint-id check lives in addr.hpp and is reachable from here.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"
#include "proto/addr.hpp"

namespace qel::proto::identity {

inline constexpr std::size_t key_len = 32;
using KeyBytes = std::array<std::uint8_t, key_len>;

// Why a text or 32 bytes are not a public key.
struct KeyParseError {
  struct BadHex {
    bool operator==(const BadHex&) const = default;
  };
  struct BadLength {
    std::size_t expected = key_len;
    std::size_t got = 0;
    bool operator==(const BadLength&) const = default;
  };
  struct BadPublicKey {
    bool operator==(const BadPublicKey&) const = default;
  };

  std::variant<BadHex, BadLength, BadPublicKey> v;

  // "invalid hex", "bad length: expected 32 bytes, got 31", "invalid ed25519 public key".
  std::string message() const;
  // BadHex, BadLength { expected: 32, got: 31 }, BadPublicKey.
  std::string debug() const;
  bool operator==(const KeyParseError&) const = default;
};

std::string fmt_key_parse_error(const KeyParseError& e);

// An Ed25519 public key that is known to decode to a curve point. Made only by the
// checked readers below or by deriving it from a secret.
class PublicKey {
 public:
  const KeyBytes& bytes() const { return bytes_; }
  std::span<const std::uint8_t, key_len> span() const { return bytes_; }

  auto operator<=>(const PublicKey&) const = default;

 private:
  explicit PublicKey(const KeyBytes& b) : bytes_(b) {}
  KeyBytes bytes_{};

  friend qel::Result<PublicKey, KeyParseError> public_key_from_bytes(std::span<const std::uint8_t, key_len>);
  friend class KeyPair;
};

// A 32-byte secret (the RFC 8032 private key) and the public key derived from it.
// Every copy overwrites its secret with zeros when it is destroyed.
class KeyPair {
 public:
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();

  std::span<const std::uint8_t, key_len> secret() const { return secret_; }
  const PublicKey& public_key() const { return public_; }

 private:
  KeyPair(const KeyBytes& secret, const KeyBytes& pub) : secret_(secret), public_(pub) {}
  KeyBytes secret_{};
  PublicKey public_;

  friend KeyPair keypair_from_seed(std::span<const std::uint8_t, key_len>);
};

// A key pair with a fresh secret from the system random generator.
KeyPair generate_keypair();

// The key pair of a stored secret; the same secret always gives the same public key.
KeyPair keypair_from_seed(std::span<const std::uint8_t, key_len> secret);

// BadPublicKey unless the bytes decode to a point on the curve.
qel::Result<PublicKey, KeyParseError> public_key_from_bytes(std::span<const std::uint8_t, key_len> bytes);

// 64 lower-case hexadecimal characters, high nibble first. Takes any 32 bytes.
std::string to_hex(std::span<const std::uint8_t, key_len> bytes);
inline std::string to_hex(const PublicKey& k) { return to_hex(k.span()); }

// Reads 64 hexadecimal characters of either case. The text is not trimmed.
qel::Result<PublicKey, KeyParseError> parse_public_key_hex(std::string_view text);

}  // namespace qel::proto::identity
