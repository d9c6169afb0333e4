// HKDF with SHA-256 (RFC 5869), extract then expand.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace qel::crypto {

// Fills `out` (at most 255 * 32 bytes) with key material from `ikm`. An empty salt
// stands for 32 zero bytes, as the standard says. The error is the provider's text;
// for lengths within the limit it does not happen.
qel::Result<void, std::string> hkdf_sha256(std::span<const std::uint8_t> salt,
                                           std::span<const std::uint8_t> ikm,
                                           std::span<const std::uint8_t> info,
                                           std::span<std::uint8_t> out);

}  // namespace qel::crypto
