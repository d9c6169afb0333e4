// The point check of public keys, over OpenSSL's big numbers (apart from the rest of
// the key math, which is libsodium's).
#include "crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace qel::crypto::ed25519 {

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

}  // namespace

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

}  // namespace qel::crypto::ed25519
