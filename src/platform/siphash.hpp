// SipHash-1-3 with 64-bit output, fed as one continuous byte stream.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel::platform {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(const void* data, std::size_t len);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void write_u64(std::uint64_t v);  // 8 bytes, little-endian
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

// Hash of a path by components, so "/a/b", "/a//b/", "/a/./b" hash alike.
std::uint64_t path_hash(std::string_view path);

}  // namespace qel::platform
