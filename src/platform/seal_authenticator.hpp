// The node's platform seal authenticator: a key held by the platform's key store that
// signs seal payloads on the operator's gesture (RSASSA-PKCS1-v1_5 with SHA-256, the
// public key exported as the hex of a DER SubjectPublicKeyInfo). This platform has no
// such key store, so every operation reports the authenticator unavailable and the
// ceremonies fall back to the subnet's typed code.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qel::platform::seal {

inline constexpr std::string_view kBackendKind = "hello-kcm-rs256";
inline constexpr std::string_view kKeyName = "qel-seal-authenticator";

// The backend kind, or the SEAL_AUTHENTICATOR_UNAVAILABLE text.
qel::Result<std::string, std::string> hello_probe();
// (public key hex, backend kind): the key opened, or created when none is held.
qel::Result<std::pair<std::string, std::string>, std::string> hello_ensure_key();
qel::Result<std::vector<std::uint8_t>, std::string> hello_sign(std::span<const std::uint8_t> payload);

// "SEAL_AUTHENTICATOR_UNAVAILABLE: " and the reason.
std::string unavailable(std::string_view reason);

}  // namespace qel::platform::seal
