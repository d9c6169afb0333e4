// The system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::platform::random {

// Fills `out` with random bytes. Never fails: libsodium aborts the process if the
// kernel source is unusable, which is the internal-failure path.
void fill(std::span<std::uint8_t> out);

// Overwrites a secret before its memory is released.
void wipe(std::span<std::uint8_t> secret);

// Compares two secrets (tokens, tags) in time that does not depend on where they
// differ; texts of different lengths are unequal.
bool secret_equal(std::string_view a, std::string_view b);

}  // namespace qel::platform::random
