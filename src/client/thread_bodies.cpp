#include "client/thread_bodies.hpp"

#include <array>

#include "client/seed_pipe.hpp"
#include "proto/identity.hpp"

namespace qel::daemon {

void seed_ping_thread_body(std::string seed_name,
                           std::shared_ptr<std::promise<std::expected<void, platform::IoError>>> out) {
  auto r = seedmap::ping(seed_name);
  try {
    out->set_value(std::move(r));
  } catch (...) {
    // Already satisfied: nobody reads it.
  }
}

}  // namespace qel::daemon

namespace qel::daemon::token {

std::string fresh_hex_token() {
  auto kp = proto::identity::generate_keypair();
  std::array<std::uint8_t, proto::identity::key_len> seed{};
  auto secret = kp.secret();
  std::copy(secret.begin(), secret.end(), seed.begin());
  std::string hex = proto::identity::to_hex(seed);
  seed.fill(0);
  return hex;
}

}  // namespace qel::daemon::token
