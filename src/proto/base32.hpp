// RFC 4648 base32 (alphabet A-Z, 2-7), without "=" padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::proto::base32 {

inline constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Upper-case, unpadded: ceil(8 * size / 5) characters; the last character's unused
// low bits are zero.
std::string encode(std::span<const std::uint8_t> bytes);

// Strict unpadded decoding of upper-case text: any character outside the alphabet,
// a length that no byte count encodes to, or non-zero unused bits in the last
// character give nothing. Callers that accept lower case upper-case first.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace qel::proto::base32
