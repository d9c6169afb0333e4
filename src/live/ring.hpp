// Ring: one message to an endpoint of this node and a bounded wait for one answer.
// A sender without a perch gets a temporary one for the length of the call, so that
// the answer can reach it live or through its spool; a perch it already has is never
// taken over, only reported.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "live/deliver.hpp"

namespace qel::live::ring {

struct Reply {
  std::string sender;
  std::string body;
};
struct NoReplyDelivered {};
struct NoReplySpooled {};
struct Refused {};
struct SenderListening {};
struct SenderPerchExists {
  std::string reason;  // "record", "spool", "unreadable perch dir", "perch content", "perch created concurrently"
  DeliverOutcome delivery;
};
struct SenderStaleDir {
  Path dir;
  DeliverOutcome delivery;
};
struct NoPerch {};
struct EmptyMessage {};

using RingOutcome = std::variant<Reply, NoReplyDelivered, NoReplySpooled, Refused, SenderListening,
                                 SenderPerchExists, SenderStaleDir, NoPerch, EmptyMessage>;

inline constexpr int kRingPollMs = 50;

}  // namespace qel::live::ring

namespace qel::live {

using ring::RingOutcome;

RingOutcome ring_exchange(std::string_view target, std::string_view sender,
                          const std::optional<std::string>& known_sender, std::string_view message,
                          std::chrono::nanoseconds timeout, const Path& registry_root);
// Deletes the sender's marker, record and spool, then its directory; errors ignored.
void remove_temp_perch(std::string_view sender);

}  // namespace qel::live
