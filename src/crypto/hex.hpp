// Digests and secrets as lower-case hexadecimal text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::crypto::hex {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string lower(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
int digit_value(char c);

// Fills `out` from exactly 2 * out.size() digits of either case; false otherwise.
bool decode(std::string_view text, std::span<std::uint8_t> out);

}  // namespace qel::crypto::hex
