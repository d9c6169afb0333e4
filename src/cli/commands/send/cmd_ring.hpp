// `qel ring`: one message, then a bounded wait for the target's reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/core/commands.hpp"

namespace qel::cli {

// "30m" / "90s", and the wait in seconds (saturated).
std::string ring_timeout_label(const DurationValue& d);
std::uint64_t ring_wait_seconds(const DurationValue& d);

int cmd_ring(const Ring& req, std::optional<std::string> body = std::nullopt);

}  // namespace qel::cli
