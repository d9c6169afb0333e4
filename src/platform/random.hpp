// The system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel::platform::random {

// Fills `out` with random bytes. Never fails: libsodium aborts the process if the
// kernel source is unusable, which is the internal-failure path.
void fill(std::span<std::uint8_t> out);

// Overwrites a secret before its memory is released.
void wipe(std::span<std::uint8_t> secret);

}  // namespace qel::platform::random
