// The system random source, secrets made from it, and how secrets are compared and erased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::crypto::random {

// Fills `out` with random bytes. Never fails: libsodium aborts the process if the
// kernel source is unusable, which is the internal-failure path.
void fill(std::span<std::uint8_t> out);

// Overwrites a secret before its memory is released.
void wipe(std::span<std::uint8_t> secret);

// Compares two secrets (tokens, tags) in time that does not depend on where they
// differ; texts of different lengths are unequal.
bool secret_equal(std::string_view a, std::string_view b);

// 64 lower-case hexadecimal characters: 32 fresh random bytes, the size of an
// Ed25519 secret.
std::string fresh_hex_token();

}  // namespace qel::crypto::random
