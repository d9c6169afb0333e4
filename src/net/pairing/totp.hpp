// One-time codes (TOTP over HOTP with HMAC-SHA-1, 30-second steps, six digits), the
// provisioning URI an authenticator reads, and the rendezvous identity of each step.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/identity.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::net::totp {

inline constexpr std::uint64_t kStepSecs = 30;
inline constexpr unsigned kDigits = 6;
using Seed = store::Seed;  // 20 bytes

// RFC 4226: the dynamic truncation of HMAC-SHA-1(seed, counter), modulo 10^digits.
std::uint32_t hotp(std::span<const std::uint8_t> seed, std::uint64_t counter, unsigned digits);
// Six digits, zero-padded on the left.
std::string code_for_step(const Seed& seed, std::uint64_t step);
std::string current_code(const Seed& seed, std::uint64_t unix_secs);
// The trimmed code against the steps before, at and after the time's, in constant time.
bool verify_code(const Seed& seed, std::string_view code, std::uint64_t unix_secs);

// The code as a person typed or pasted it, without surrounding (Unicode) white space.
std::string_view trim_code(std::string_view code);

// otpauth://totp/{issuer}:{account}?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string provisioning_uri(const Seed& seed, std::string_view issuer, std::string_view account);
// Unreserved ASCII kept; every other byte "%XX" in upper-case hexadecimal.
std::string percent_encode(std::string_view text);

using RendezvousId = std::array<std::uint8_t, 32>;
// The Ed25519 key pair of a rendezvous id: its secret is SHA-256(label || id).
proto::identity::KeyPair rendezvous_keypair(const RendezvousId& id);

}  // namespace qel::net::totp

namespace qel::net::pairing {

using totp::RendezvousId;

// SHA-256("qel-core/pairing/rendezvous/v1" || u32be len || text || u64be step); the
// callers pass the subnet name.
RendezvousId rendezvous_id(std::string_view text, std::uint64_t step);
// The ids of step - 1 (step itself at 0), step and step + 1, in that order.
std::array<RendezvousId, 3> rendezvous_window_ids(std::string_view text, std::uint64_t step);

}  // namespace qel::net::pairing
