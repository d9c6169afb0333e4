// How one attachment's records travel over the broker connection: on a mesh stream
// as attach-record lines, or, for a session of this node, as the broker's own session
// subscription (its output, size, exit and displaced events).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/brain_client.hpp"
#include "platform/result.hpp"

namespace qel::cli::rc {

struct AttachLink {
  enum class Mode : std::uint8_t { Stream, Session };
  Mode mode = Mode::Session;
  std::uint64_t id = 0;    // the stream id, or the session id
  std::uint64_t gen = 0;   // Session: the subscription's generation
};

using SendResult = qel::Result<void, std::string>;

SendResult send_input(client::BrokerClient& b, const AttachLink& link, std::string_view bytes, std::uint64_t op_id);
SendResult send_resize(client::BrokerClient& b, const AttachLink& link, std::uint16_t rows, std::uint16_t cols);
SendResult send_ceremony_code(client::BrokerClient& b, const AttachLink& link, std::uint64_t ceremony_id,
                              std::optional<std::string> code, std::optional<std::string> signature_hex,
                              std::optional<std::pair<std::string, std::string>> enroll);
// The end of the attachment as the user asked for it; the reply is not awaited.
void send_finish(client::BrokerClient& b, const AttachLink& link);

}  // namespace qel::cli::rc
