#include "platform/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace qel::platform::random {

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

}  // namespace qel::platform::random
