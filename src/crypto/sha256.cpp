#include "crypto/sha256.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/result.hpp"

namespace qel::crypto {

struct Sha256::State {
  crypto_hash_sha256_state st;
};

Sha256::Sha256() : st_(std::make_unique<State>()) { crypto_hash_sha256_init(&st_->st); }

Sha256::~Sha256() { sodium_memzero(&st_->st, sizeof st_->st); }

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&st_->st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&st_->st, bytes.data(), bytes.size());
}

void Sha256::update_be64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  update(std::span<const std::uint8_t>(b, sizeof b));
}

Sha256Digest Sha256::final() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&st_->st, out.data());
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

qel::Result<Sha256Digest, platform::IoError> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::last_os_error());
  Sha256 h;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = platform::last_os_error();
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.final();
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  Sha256Digest out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace qel::crypto
