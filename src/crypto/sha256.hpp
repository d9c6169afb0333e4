// SHA-256 of bytes, of a stream of pieces and of a file; HMAC-SHA-256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::crypto {

inline constexpr std::size_t sha256_len = 32;
using Sha256Digest = std::array<std::uint8_t, sha256_len>;

Sha256Digest sha256(std::string_view bytes);

// Hashes pieces fed one after another, as if they were one text.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The 8 bytes of `v`, most significant first.
  void update_be64(std::uint64_t v);
  // Ends this hash; the object must not be fed afterwards.
  Sha256Digest final();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Reads the whole file; an unreadable file is the read's error.
qel::Result<Sha256Digest, platform::IoError> sha256_file(const std::filesystem::path& path);

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

}  // namespace qel::crypto
