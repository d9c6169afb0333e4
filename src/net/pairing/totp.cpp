/*
 * Turns a shared seed and a clock time into one-time codes to show or check, and a text and step
 * number into rendezvous ids and their key pairs. Codes, trimming and the provisioning URI are
 * passed on to proto helpers, while the step arithmetic, the comparison and the two labelled
 * SHA-256 hashes are done here. No function keeps state between calls, so equal inputs give equal
 * results.
 */
#include "net/pairing/totp.hpp"

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "proto/totp.hpp"
#include "proto/text.hpp"

namespace qel::net::totp {

namespace {

constexpr std::string_view kRendezvousKeyLabel = "qel-core/pairing/rendezvous-id/v1";

// Equal lengths compared over every byte.
bool same_code(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR and judged after the loop, so a mismatch in the first byte
  // takes as many passes as one in the last.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace

// The codes a person reads are the command line's own; the ceremony only adds the
// trimmed, constant-time check and the rendezvous identity.
std::uint32_t hotp(std::span<const std::uint8_t> seed, std::uint64_t counter, unsigned digits) {
  return proto::totp::hotp(seed, counter, digits);
}

std::string code_for_step(const Seed& seed, std::uint64_t step) { return proto::totp::step_code(seed, step); }

std::string current_code(const Seed& seed, std::uint64_t unix_secs) { return code_for_step(seed, unix_secs / kStepSecs); }

std::string_view trim_code(std::string_view code) { return proto::text::trim(code); }

bool verify_code(const Seed& seed, std::string_view code, std::uint64_t unix_secs) {
  auto typed = trim_code(code);
  std::uint64_t s = unix_secs / kStepSecs;
  // At 95 seconds s is 3 and the steps are 2, 3 and 4. At step 0 the subtraction would wrap, so 0
  // is tried twice.
  const std::uint64_t steps[3] = {s == 0 ? 0 : s - 1, s, s + 1};
  bool any = false;
  // The |= still evaluates its right side after a match, so all three codes are computed and
  // compared.
  for (auto st : steps) any |= same_code(code_for_step(seed, st), typed);
  return any;
}

std::string percent_encode(std::string_view text) { return proto::totp::percent_encode(text); }

std::string provisioning_uri(const Seed& seed, std::string_view issuer, std::string_view account) {
  return proto::totp::provisioning_uri(seed, issuer, account);
}

proto::identity::KeyPair rendezvous_keypair(const RendezvousId& id) {
  crypto::Sha256 h;
  h.update(kRendezvousKeyLabel);
  h.update(id);
  auto secret = h.final();
  auto kp = proto::identity::keypair_from_seed(secret);
  // The wipe has to follow the derivation, which reads the secret; it clears this local copy, not
  // the pair returned.
  crypto::random::wipe(secret);
  return kp;
}

}  // namespace qel::net::totp

namespace qel::net::pairing {

namespace {
constexpr std::string_view kRendezvousLabel = "qel-core/pairing/rendezvous/v1";
}

RendezvousId rendezvous_id(std::string_view text, std::uint64_t step) {
  crypto::Sha256 h;
  h.update(kRendezvousLabel);
  std::uint32_t n = static_cast<std::uint32_t>(text.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  h.update(std::span<const std::uint8_t>(len, 4));
  h.update(text);
  h.update_be64(step);
  return h.final();
}

// At step 0 the first two ids are equal, so callers can't count on three distinct ones.
std::array<RendezvousId, 3> rendezvous_window_ids(std::string_view text, std::uint64_t step) {
  return {rendezvous_id(text, step == 0 ? 0 : step - 1), rendezvous_id(text, step), rendezvous_id(text, step + 1)};
}

}  // namespace qel::net::pairing
