#include "proto/identity.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/random.hpp"

namespace qel::proto::identity {

std::string KeyParseError::message() const {
  struct Visit {
    std::string operator()(const BadHex&) const { return "invalid hex"; }
    std::string operator()(const BadLength& e) const {
      return "bad length: expected " + std::to_string(e.expected) + " bytes, got " + std::to_string(e.got);
    }
    std::string operator()(const BadPublicKey&) const { return "invalid ed25519 public key"; }
  };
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

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn b(BN_new());
  if (!b) std::abort();  // out of memory
  return b;
}

// RFC 8032 5.1.3 point decoding, reduced to the question whether it succeeds.
// Small-order and mixed-order points decode and are therefore accepted; only a
// y >= p, a y with no matching x, or x = 0 with the sign bit set is refused.
bool decodes_to_point(std::span<const std::uint8_t, key_len> enc) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) std::abort();

  // p = 2^255 - 19
  Bn p = bn();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);

  // y: the little-endian number with bit 255 cleared; x_0: bit 255.
  std::uint8_t be[key_len];
  std::reverse_copy(enc.begin(), enc.end(), be);
  const bool x0 = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  Bn y = bn();
  BN_bin2bn(be, key_len, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  Bn d = bn(), t = bn();
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) std::abort();
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());

  // u = y^2 - 1, v = d y^2 + 1; v is never 0 because -1/d is not a square.
  Bn y2 = bn(), u = bn(), v = bn(), one = bn();
  BN_one(one.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());

  // x^2 = u / v must have a root.
  Bn vinv = bn(), w = bn(), x = bn(), check = bn();
  if (!BN_mod_inverse(vinv.get(), v.get(), p.get(), ctx.get())) std::abort();
  BN_mod_mul(w.get(), u.get(), vinv.get(), p.get(), ctx.get());
  if (!BN_mod_sqrt(x.get(), w.get(), p.get(), ctx.get())) {
    ERR_clear_error();
    return false;
  }
  // The root is verified rather than trusted: BN_mod_sqrt may not detect a non-square.
  BN_mod_sqr(check.get(), x.get(), p.get(), ctx.get());
  if (BN_cmp(check.get(), w.get()) != 0) return false;

  if (BN_is_zero(x.get()) && x0) return false;
  return true;
}

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

KeyPair::~KeyPair() { platform::random::wipe(secret_); }

KeyPair generate_keypair() {
  KeyBytes secret;
  platform::random::fill(secret);
  KeyPair kp = keypair_from_seed(secret);
  platform::random::wipe(secret);
  return kp;
}

KeyPair keypair_from_seed(std::span<const std::uint8_t, key_len> secret) {
  ensure_sodium();
  KeyBytes pub;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_seed_keypair(pub.data(), sk, secret.data()) != 0) std::abort();
  sodium_memzero(sk, sizeof sk);
  KeyBytes s;
  std::copy(secret.begin(), secret.end(), s.begin());
  KeyPair kp(s, pub);
  sodium_memzero(s.data(), s.size());
  return kp;
}

std::expected<PublicKey, KeyParseError> public_key_from_bytes(std::span<const std::uint8_t, key_len> bytes) {
  if (!decodes_to_point(bytes)) return std::unexpected(KeyParseError{KeyParseError::BadPublicKey{}});
  KeyBytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return PublicKey(b);
}

std::string to_hex(std::span<const std::uint8_t, key_len> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * key_len);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::expected<PublicKey, KeyParseError> parse_public_key_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(KeyParseError{KeyParseError::BadHex{}});
  const std::size_t n = text.size() / 2;
  KeyBytes b{};
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = hex_val(text[2 * i]);
    const int lo = hex_val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(KeyParseError{KeyParseError::BadHex{}});
    if (i < key_len) b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (n != key_len) return std::unexpected(KeyParseError{KeyParseError::BadLength{key_len, n}});
  return public_key_from_bytes(b);
}

}  // namespace qel::proto::identity
