// The tunnel pipe from a client's side: one connection per operation to the daemon's
// tunnel hub (ensure, resolve, send, receive, clear).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_tunnel.hpp"

namespace qel::client::tunnelhub {

qel::Result<platform::LocalStream, platform::IoError> dial_tunnel_socket(std::string_view pipe);
// The pair (owner end, shell end), or the reply's error, or "tunnel ensure: empty reply".
qel::Result<wire::msg::StreamPair, std::string> tunnel_ensure(std::string_view pipe, std::string owner,
                                                                std::string shell_id, std::string token);
qel::Result<std::optional<std::uint64_t>, platform::IoError> tunnel_resolve(std::string_view pipe,
                                                                              std::string owner,
                                                                              std::string shell_id,
                                                                              wire::msg::TunnelEnd end,
                                                                              std::string token);
qel::Result<void, platform::IoError> tunnel_send(std::string_view pipe, std::uint64_t stream_id,
                                                   std::string_view bytes, bool finish);
struct Received {
  std::string bytes;
  bool finished = false;
};
qel::Result<Received, platform::IoError> tunnel_recv(std::string_view pipe, std::uint64_t stream_id);
qel::Result<void, platform::IoError> tunnel_clear(std::string_view pipe, std::string owner, std::string shell_id);

}  // namespace qel::client::tunnelhub
