#include "platform/seal_authenticator.hpp"

namespace qel::platform::seal {

namespace {
// What the probe answers where the key store reports no usable key surface.
// Linux has no platform key store bound to the user's PIN or biometric.
constexpr std::string_view kNoKeySurface =
    "this system has no platform authenticator (a key store bound to a PIN or biometric) — the seal ceremonies "
    "use the typed code instead.";
}  // namespace

std::string unavailable(std::string_view reason) {
  return "SEAL_AUTHENTICATOR_UNAVAILABLE: " + std::string(reason);
}

qel::Result<std::string, std::string> hello_probe() { return std::unexpected(unavailable(kNoKeySurface)); }

qel::Result<std::pair<std::string, std::string>, std::string> hello_ensure_key() {
  return std::unexpected(unavailable(kNoKeySurface));
}

qel::Result<std::vector<std::uint8_t>, std::string> hello_sign(std::span<const std::uint8_t>) {
  return std::unexpected(unavailable(kNoKeySurface));
}

}  // namespace qel::platform::seal
