// The one-time codes that a person reads and types: six-digit TOTP (RFC 6238 over
// HOTP, RFC 4226, HMAC-SHA-1, 30-second steps), the otpauth provisioning URI that
// authenticator apps import, the window check of a typed code and the local clock
// time until which a code shown now is accepted. Pure, so that the command line can
// show and check codes without the mesh.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::proto::totp {

inline constexpr std::uint64_t kStepSecs = 30;
inline constexpr unsigned kDigits = 6;
using Seed = std::array<std::uint8_t, 20>;

std::uint32_t hotp(std::span<const std::uint8_t> seed, std::uint64_t counter, unsigned digits);
// Six digits, zero-padded on the left.
std::string step_code(const Seed& seed, std::uint64_t step);
std::string current_code(const Seed& seed, std::uint64_t unix_secs);
// The candidate exactly as given (no trimming) against the codes of the steps before,
// at and after the time's (step 0 twice at the start of time).
bool code_in_window(const Seed& seed, std::string_view candidate, std::uint64_t unix_secs);

// A code as pasted: surrounding white space and line breaks dropped.
std::string_view trim_code(std::string_view code);

// otpauth://totp/{issuer}:{account}?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string provisioning_uri(const Seed& seed, std::string_view issuer, std::string_view account);
// Unreserved ASCII kept; every other byte "%XX" in upper-case hexadecimal.
std::string percent_encode(std::string_view text);

// "%H:%M" in the local time zone of floor(now / 30) * 30 + 60, the last instant at
// which a code shown now is still accepted; "??:??" when that cannot be shown.
std::string expiry_clock_text(std::uint64_t now_secs);

}  // namespace qel::proto::totp
