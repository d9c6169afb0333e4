// Small pieces other parts start or call: the bodies of daemon worker threads that
// only hand their values on, and the fresh random token.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace qel::daemon {

// One seed ping on `seed_name`; the outcome goes to `out`. A receiver that stopped
// waiting is no concern.
void seed_ping_thread_body(std::string seed_name,
                           std::shared_ptr<std::promise<std::expected<void, platform::IoError>>> out);

}  // namespace qel::daemon

namespace qel::daemon::token {

// 64 lower-case hexadecimal characters: the secret of a fresh Ed25519 key pair.
std::string fresh_hex_token();

}  // namespace qel::daemon::token
