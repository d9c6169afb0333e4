// Digests and secrets as lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qel::crypto::hex {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string lower(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
int digit_value(char c);

}  // namespace qel::crypto::hex
