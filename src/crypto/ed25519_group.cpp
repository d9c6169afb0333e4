/*
 * Wraps libsodium's Ed25519 point and scalar arithmetic in functions that return values, with an
 * empty optional where the library refuses. The point functions go through init_once first.
 * point_from_seed builds on is_valid_point, and reduce32 on reduce.
 */
#include "crypto/ed25519_group.hpp"

#include <sodium.h>

#include "crypto/sha256.hpp"

namespace qel::crypto::group {

namespace {

bool init_once() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

bool is_valid_point(const Point& p) {
  init_once();
  return crypto_core_ed25519_is_valid_point(p.data()) == 1;
}

Scalar reduce(std::span<const std::uint8_t, 64> wide) {
  Scalar out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

Scalar reduce32(std::span<const std::uint8_t, 32> narrow) {
  // Scalars are little-endian, so zeros in the upper half leave the value unchanged before
  // reduction.
  std::array<std::uint8_t, 64> wide{};
  std::copy(narrow.begin(), narrow.end(), wide.begin());
  auto out = reduce(wide);
  sodium_memzero(wide.data(), wide.size());
  return out;
}

// The scalar is used as given, without clamping. libsodium refuses zero, which gives none.
std::optional<Point> mul_base(const Scalar& s) {
  init_once();
  Point out{};
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Point> mul(const Scalar& s, const Point& p) {
  init_once();
  Point out{};
  if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Point> add(const Point& p, const Point& q) {
  init_once();
  Point out{};
  if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0) return std::nullopt;
  return out;
}

std::optional<Point> sub(const Point& p, const Point& q) {
  init_once();
  Point out{};
  if (crypto_core_ed25519_sub(out.data(), p.data(), q.data()) != 0) return std::nullopt;
  return out;
}

Generated point_from_seed(std::string_view seed) {
  Generated g;
  auto h = sha256(seed);
  g.iterations = 1;
  // Each retry hashes the previous digest, so a seed always leads to the same point. iterations is
  // 1 when the first digest is already valid.
  while (true) {
    std::copy(h.begin(), h.end(), g.point.begin());
    if (is_valid_point(g.point)) return g;
    h = sha256(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
    ++g.iterations;
  }
}

}  // namespace qel::crypto::group
