#include "support/initial_ping.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <string>

namespace qel::test {

namespace {

constexpr std::size_t kDatagram = 1200;
constexpr std::size_t kTag = 16;
constexpr std::size_t kPnLen = 4;
// QUIC v1's salt for the Initial secrets.
constexpr std::array<std::uint8_t, 20> kSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

gnutls_datum_t datum(const std::uint8_t* p, std::size_t n) {
  return {const_cast<unsigned char*>(p), static_cast<unsigned int>(n)};
}

// TLS 1.3's HKDF-Expand-Label with an empty context.
bool expand_label(const std::vector<std::uint8_t>& secret, const std::string& label, std::uint8_t* out,
                  std::size_t n) {
  const std::string full = "tls13 " + label;
  std::vector<std::uint8_t> info{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
                                 static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  auto key = datum(secret.data(), secret.size());
  auto inf = datum(info.data(), info.size());
  return gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &inf, out, n) == 0;
}

struct Keys {
  std::array<std::uint8_t, 16> key{}, hp{};
  std::array<std::uint8_t, 12> iv{};
};

std::optional<Keys> client_keys(const std::vector<std::uint8_t>& dcid) {
  std::vector<std::uint8_t> initial(32), client(32);
  auto ikm = datum(dcid.data(), dcid.size());
  auto salt = datum(kSalt.data(), kSalt.size());
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) != 0) return std::nullopt;
  Keys k;
  if (!expand_label(initial, "client in", client.data(), client.size()) ||
      !expand_label(client, "quic key", k.key.data(), k.key.size()) ||
      !expand_label(client, "quic iv", k.iv.data(), k.iv.size()) ||
      !expand_label(client, "quic hp", k.hp.data(), k.hp.size()))
    return std::nullopt;
  return k;
}

// Values under 16384 (one or two bytes): all this writes.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

std::optional<std::uint64_t> get_varint(const std::uint8_t* p, std::size_t len, std::size_t& at) {
  if (at >= len) return std::nullopt;
  const std::size_t n = std::size_t{1} << (p[at] >> 6);
  if (at + n > len) return std::nullopt;
  std::uint64_t v = p[at] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | p[at + i];
  at += n;
  return v;
}

}  // namespace

std::optional<InitialHeader> read_initial(const std::uint8_t* p, std::size_t len) {
  // A long header of version 1, packet type Initial.
  if (len < 7 || (p[0] & 0x80) == 0 || ((p[0] & 0x30) >> 4) != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0 || p[4] != 1)
    return std::nullopt;
  std::size_t at = 5;
  InitialHeader h;
  for (auto* id : {&h.dcid, &h.scid}) {
    if (at >= len || p[at] > 20 || at + 1 + p[at] > len) return std::nullopt;
    id->assign(p + at + 1, p + at + 1 + p[at]);
    at += 1 + p[at];
  }
  auto token = get_varint(p, len, at);
  if (!token || at + *token > len) return std::nullopt;
  h.token.assign(p + at, p + at + *token);
  return h;
}

std::vector<std::uint8_t> crypto_frame(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> f{0x06};
  put_varint(f, offset);
  put_varint(f, bytes.size());
  f.insert(f.end(), bytes.begin(), bytes.end());
  return f;
}

std::vector<std::uint8_t> initial_packet(const InitialHeader& h, std::uint32_t pn,
                                         const std::vector<std::uint8_t>& frames) {
  auto keys = client_keys(h.dcid);
  if (!keys) return {};
  std::vector<std::uint8_t> pkt{static_cast<std::uint8_t>(0xc0 | (kPnLen - 1)), 0, 0, 0, 1};
  pkt.push_back(static_cast<std::uint8_t>(h.dcid.size()));
  pkt.insert(pkt.end(), h.dcid.begin(), h.dcid.end());
  pkt.push_back(static_cast<std::uint8_t>(h.scid.size()));
  pkt.insert(pkt.end(), h.scid.begin(), h.scid.end());
  put_varint(pkt, h.token.size());
  pkt.insert(pkt.end(), h.token.begin(), h.token.end());
  // The length field is written in two bytes, whatever it holds.
  const std::size_t head = pkt.size() + 2;
  if (head + kPnLen + frames.size() + kTag > kDatagram) return {};
  const std::size_t payload = kDatagram - head - kPnLen - kTag;
  const std::size_t length = kPnLen + payload + kTag;
  pkt.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  pkt.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_at = pkt.size();
  for (int s = 24; s >= 0; s -= 8) pkt.push_back(static_cast<std::uint8_t>(pn >> s));
  // The frames, then PADDING.
  std::vector<std::uint8_t> plain(payload, 0);
  std::copy(frames.begin(), frames.end(), plain.begin());
  auto nonce = keys->iv;
  for (std::size_t i = 0; i < 4; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  gnutls_aead_cipher_hd_t aead = nullptr;
  auto key = datum(keys->key.data(), keys->key.size());
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) return {};
  std::vector<std::uint8_t> sealed(payload + kTag);
  std::size_t sealed_len = sealed.size();
  const int rv = gnutls_aead_cipher_encrypt(aead, nonce.data(), nonce.size(), pkt.data(), pkt.size(), kTag,
                                            plain.data(), plain.size(), sealed.data(), &sealed_len);
  gnutls_aead_cipher_deinit(aead);
  if (rv != 0 || sealed_len != sealed.size()) return {};
  pkt.insert(pkt.end(), sealed.begin(), sealed.end());
  // Header protection: AES on one block of the sample (CBC from a zero IV is ECB for it).
  std::array<std::uint8_t, 16> iv{}, mask{};
  gnutls_cipher_hd_t hp = nullptr;
  auto hp_key = datum(keys->hp.data(), keys->hp.size());
  auto hp_iv = datum(iv.data(), iv.size());
  if (gnutls_cipher_init(&hp, GNUTLS_CIPHER_AES_128_CBC, &hp_key, &hp_iv) != 0) return {};
  const int hv = gnutls_cipher_encrypt2(hp, pkt.data() + pn_at + 4, 16, mask.data(), mask.size());
  gnutls_cipher_deinit(hp);
  if (hv != 0) return {};
  pkt[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < kPnLen; ++i) pkt[pn_at + i] ^= mask[1 + i];
  return pkt;
}

}  // namespace qel::test
