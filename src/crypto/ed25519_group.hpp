// Arithmetic in the prime-order subgroup of edwards25519, on 32-byte encodings.
// Scalars are little-endian and reduced modulo the group order L; no clamping.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qel::crypto::group {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// Canonical, in the prime-order subgroup and not of small order (the identity included).
bool is_valid_point(const Point& p);

// 64 little-endian bytes modulo L.
Scalar reduce(std::span<const std::uint8_t, 64> wide);
// 32 little-endian bytes modulo L.
Scalar reduce32(std::span<const std::uint8_t, 32> narrow);

// s·G; none for the zero scalar.
std::optional<Point> mul_base(const Scalar& s);
// s·P; none when P is not a valid point, s is zero, or the result is the identity.
std::optional<Point> mul(const Scalar& s, const Point& p);
// P + Q and P - Q of any two points on the curve (small order included); none when
// either does not decode.
std::optional<Point> add(const Point& p, const Point& q);
std::optional<Point> sub(const Point& p, const Point& q);

// The point-generation rule of the SPAKE2 drafts: hash the seed text with SHA-256,
// again and again, until the digest is a valid point; the point and how many hashes
// it took.
struct Generated {
  Point point{};
  unsigned iterations = 0;
};
Generated point_from_seed(std::string_view seed);

}  // namespace qel::crypto::group
