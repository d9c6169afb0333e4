// RSASSA-PKCS1-v1_5 signatures with SHA-256 (RS256) under a DER SubjectPublicKeyInfo,
// the scheme of the platform authenticators that sign seals.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qel::crypto::rsa {

enum class Rs256Verdict : unsigned char { Verified, BadSignature };

// The key is the DER bytes of a SubjectPublicKeyInfo holding an RSA key. A key that does
// not parse as one gives the parser's text.
qel::Result<Rs256Verdict, std::string> verify_rs256_spki(std::span<const std::uint8_t> spki_der,
                                                          std::string_view message,
                                                          std::span<const std::uint8_t> signature);

}  // namespace qel::crypto::rsa
