#include "crypto/hashing.hpp"

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

namespace qel::crypto::hashing {

std::string sha256_hex(std::string_view bytes) { return hex::lower(sha256(bytes)); }

}  // namespace qel::crypto::hashing
