/*
 * Seals a short plaintext separately under each seed and opens single entries again. From a seed
 * come two keys: one computes a tag over the plaintext, the other encrypts it with that tag as the
 * nonce. Opening runs the other way, decrypting first and then recomputing the tag to decide
 * whether the result may be returned. Both directions must use the same labels, byte order and
 * counter 0, or codes no longer open.
 */
#include "net/codeseal/codeseal.hpp"

#include <algorithm>
#include <cctype>

#include "crypto/chacha20.hpp"
#include "crypto/hex.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "proto/base32.hpp"

namespace qel::net::codeseal {

namespace {

// Different labels give different keys from the same seed. Changing either one makes codes sealed
// before the change fail to open.
constexpr std::string_view kEncInfo = "qel-knock-code-v2/enc";
constexpr std::string_view kMacInfo = "qel-knock-code-v2/mac";

// Filled in place by derive and wiped on destruction, so the keys are cleared on every way out of
// a scope.
struct Keys {
  crypto::ChaChaKey enc{};
  std::array<std::uint8_t, 32> mac{};
  ~Keys() {
    crypto::random::wipe(enc);
    crypto::random::wipe(mac);
  }
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void derive(const store::Seed& seed, Keys& k) {
  // 32 bytes of HKDF output never fail.
  (void)crypto::hkdf_sha256({}, seed, bytes_of(kEncInfo), k.enc);
  (void)crypto::hkdf_sha256({}, seed, bytes_of(kMacInfo), k.mac);
}

std::array<std::uint8_t, 8> tag_of(const Keys& k, const Plaintext& p) {
  auto full = crypto::hmac_sha256(k.mac, std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
  std::array<std::uint8_t, 8> out{};
  // Keeps the first 8 of the 32 HMAC bytes, then wipes the full value.
  std::copy_n(full.begin(), 8, out.begin());
  crypto::random::wipe(full);
  return out;
}

// The nonce bytes after the first 8 stay zero. Since the tag depends on the plaintext, different
// contents under one seed normally get different nonces.
crypto::ChaChaNonce nonce_of(std::span<const std::uint8_t> tag8) {
  crypto::ChaChaNonce n{};
  std::copy_n(tag8.begin(), 8, n.begin());
  return n;
}

}  // namespace

std::string seal_knock_code(const std::vector<store::Seed>& seeds, std::span<const std::uint8_t, 4> route,
                            std::span<const std::uint8_t, 10> token) {
  Plaintext plain{};
  std::copy(route.begin(), route.end(), plain.begin());
  std::copy(token.begin(), token.end(), plain.begin() + 4);
  std::vector<std::uint8_t> all;
  for (auto& seed : seeds) {
    Keys k;
    derive(seed, k);
    // The tag must come before encryption, which needs it as the nonce. Encryption works on a
    // copy, so the plaintext is intact for the next seed.
    auto tag = tag_of(k, plain);
    Plaintext ct = plain;
    crypto::chacha20_xor(k.enc, nonce_of(tag), 0, ct);
    all.insert(all.end(), tag.begin(), tag.end());
    all.insert(all.end(), ct.begin(), ct.end());
  }
  crypto::random::wipe(plain);
  std::string text = proto::base32::encode(all);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(kPrefix) + text;
}

bool is_sealed_code(std::string_view text) { return text.size() >= kPrefix.size() && text.starts_with(kPrefix); }

std::optional<std::vector<Entry>> parse_sealed_code(std::string_view text) {
  if (!is_sealed_code(text)) return std::nullopt;
  std::string body(text.substr(kPrefix.size()));
  // Encoding lowered the letters, so they are raised again before decoding. The prefix was already
  // matched exactly and stays case-sensitive.
  for (auto& c : body)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto bytes = proto::base32::decode(body);
  // 44 decoded bytes give two entries, while 45 or 0 bytes are refused. A code sealed for no seeds
  // is therefore not accepted here.
  if (!bytes || bytes->empty() || bytes->size() % kEntryLen != 0) return std::nullopt;
  std::vector<Entry> out(bytes->size() / kEntryLen);
  for (std::size_t i = 0; i < out.size(); ++i)
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(i * kEntryLen), kEntryLen, out[i].begin());
  return out;
}

std::optional<Plaintext> open_knock_code(const store::Seed& seed, const Entry& entry) {
  Keys k;
  derive(seed, k);
  std::span<const std::uint8_t> tag(entry.data(), 8);
  Plaintext plain{};
  std::copy_n(entry.begin() + 8, kPlainLen, plain.begin());
  // A wrong seed also decrypts, but to meaningless bytes. Only the tag comparison below tells the
  // two apart, so nothing is returned before it.
  crypto::chacha20_xor(k.enc, nonce_of(tag), 0, plain);
  auto want = tag_of(k, plain);
  bool ok = crypto::random::secret_equal(std::string_view(reinterpret_cast<const char*>(want.data()), 8),
                                         std::string_view(reinterpret_cast<const char*>(tag.data()), 8));
  if (ok) {
    Plaintext out = plain;
    crypto::random::wipe(plain);
    return out;
  }
  crypto::random::wipe(plain);
  return std::nullopt;
}

// The layout is fixed by seal_knock_code: bytes 0 to 3 are the route and 4 to 13 the token.
std::string route_hex(const Plaintext& p) { return crypto::hex::lower(std::span<const std::uint8_t>(p.data(), 4)); }
std::string token_hex(const Plaintext& p) { return crypto::hex::lower(std::span<const std::uint8_t>(p.data() + 4, 10)); }

}  // namespace qel::net::codeseal
