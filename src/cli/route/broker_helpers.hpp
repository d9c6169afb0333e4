// Whether an endpoint has a session hosted on this node, asked of the broker over a
// connection whose every reply wait is bounded. Nothing here starts the daemon.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::cli {

// The pump-mode broker connection with a 10 s operation timeout; the error is
// "broker connect: " and the connection error's text.
qel::Result<client::BrokerClient, std::string> connect_broker();
// The same, read on the caller's thread (the polled carrier), for a loop that waits
// on the socket beside other descriptors.
qel::Result<client::BrokerClient, std::string> connect_broker_polled();

// The first session of the broker's list whose endpoint is exactly the id; absent
// when there is none and when the broker could not be asked.
std::optional<wire::msg::SessionInfo> find_hosted_session(client::BrokerClient& conn, std::string_view endpoint);

enum class SessionLiveness : std::uint8_t { Live, Dead, Unknown };

// Dead when the broker would reap the session before a respawn (its client tree is
// dead); Unknown when the broker could not be asked or lists no session.
SessionLiveness hosted_session_liveness(client::BrokerClient& conn, std::string_view endpoint);

}  // namespace qel::cli
