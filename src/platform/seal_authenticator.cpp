#include "platform/seal_authenticator.hpp"

namespace qel::platform::seal {

namespace {
// What the probe answers where the key store reports no usable key surface.
constexpr std::string_view kNoKeySurface =
    "Windows Hello reports no usable key surface for this account — set up a Hello PIN or biometric and retry.";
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
