#include "crypto/random.hpp"

#include <sodium.h>

#include <array>
#include <cstdlib>

#include "crypto/hex.hpp"


namespace qel::crypto::random {

namespace {
void ensure_init() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}
}  // namespace

void fill(std::span<std::uint8_t> out) {
  ensure_init();
  randombytes_buf(out.data(), out.size());
}

void wipe(std::span<std::uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

bool secret_equal(std::string_view a, std::string_view b) {
  ensure_init();
  return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string fresh_hex_token() {
  std::array<std::uint8_t, 32> seed{};
  fill(seed);
  std::string out = hex::lower(seed);
  wipe(seed);
  return out;
}

}  // namespace qel::crypto::random
