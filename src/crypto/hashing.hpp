// The SHA-256 digest as text, the form that release records, swaps and ids compare.
#pragma once

#include <string>
#include <string_view>

namespace qel::crypto::hashing {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace qel::crypto::hashing
