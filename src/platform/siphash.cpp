#include "platform/siphash.hpp"

namespace qel::platform {

namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(const void* data, std::size_t len) {
  auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  for (std::size_t i = 0; i < len; ++i) {
    tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

void SipHasher13::write_u64(std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 8);
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  std::uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t path_hash(std::string_view bytes) {
  // Only '/' separates components here; a "." component right after a separator is
  // skipped, repeated separators give no empty runs.
  SipHasher13 h;
  std::size_t start = 0;
  std::uint64_t k = 0;
  auto feed = [&](std::size_t from, std::size_t to) {
    h.write(bytes.substr(from, to - from));
    k = k + (to - from);
    k = (k >> 2) | (k << 62);
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '/') continue;
    if (i > start) feed(start, i);
    start = i + 1;
    auto tail = bytes.substr(start);
    if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && tail[1] == '/')) start += 1;
  }
  if (start < bytes.size()) feed(start, bytes.size());
  h.write_u64(k);
  return h.finish();
}

}  // namespace qel::platform
