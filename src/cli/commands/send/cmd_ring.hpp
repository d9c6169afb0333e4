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

namespace ring {
struct Reply { std::string from; std::string body; };
struct Timeout {};
struct QueuedNoReply {};
struct Refused {};
struct SentToListener {};
struct SenderHasPerch { std::string reason; bool queued = false; };
struct StaleSenderDir { std::filesystem::path dir; bool queued = false; };
struct NoPerch {};
struct Empty {};
using Outcome = std::variant<Reply, Timeout, QueuedNoReply, Refused, SentToListener, SenderHasPerch, StaleSenderDir,
                             NoPerch, Empty>;

// Delivers `body` to `target` as `sender` and, when the sender has no perch of its
// own, holds one for the call and waits up to `wait` for the reply.
Outcome perch_write_message(std::string_view target, std::string_view sender, const std::optional<std::string>& own,
                            std::string_view body, std::chrono::seconds wait, const std::filesystem::path& vunery);
}  // namespace ring

// "30m" / "90s", and the wait in seconds (saturated).
std::string ring_timeout_label(const DurationValue& d);
std::uint64_t ring_wait_seconds(const DurationValue& d);

int cmd_ring(const Ring& req, std::optional<std::string> body = std::nullopt);

}  // namespace qel::cli
