// Who is at the other end of a TCP connection on this machine: the kernel keeps the
// uid of the process that made each socket, and sock_diag reports it by the
// connection's addresses and ports.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::platform {

// The uid that owns the other end of `connected_fd`, a TCP socket (IPv4 or IPv6)
// whose peer is a socket of this machine and network namespace. An error when the
// peer's socket is not found here, or is no longer held by any process (it was
// closed), or the kernel cannot be asked. Waits at most about a second.
qel::Result<uid_t, IoError> tcp_peer_uid(int connected_fd);

// The loopback address of `family` (AF_INET or AF_INET6) at `port`, ready for bind or
// connect.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
SocketAddress loopback_address(int family, std::uint16_t port);

}  // namespace qel::platform
