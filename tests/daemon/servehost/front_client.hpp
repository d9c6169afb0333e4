// A test's client of an HTTP front on loopback: bounded connects and exchanges, and a
// handler whose one large reply outgrows the socket buffers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/servehost/http_listener.hpp"
#include "platform/tcp_peer.hpp"

namespace qel::daemon::docshost::front_client {

// A socket connected to the loopback address of `family` at `port`, each send and
// receive bounded by `bound`, from `source` (an address of 127/8) when one is given;
// -1 when a step fails.
inline int connect(std::uint16_t port, std::chrono::milliseconds bound, int family = AF_INET,
                   const std::string& source = "") {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = true;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  }
  const auto at = platform::loopback_address(family, port);
  if (!ok || ::connect(fd, at.get(), at.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on `fd` and reads until the server closes, within `bound`.
inline std::string exchange_on(int fd, const std::string& request, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string out;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

// exchange_on, on a connection of its own.
inline std::string exchange(std::uint16_t port, const std::string& request,
                            std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
  const int fd = connect(port, bound);
  if (fd < 0) return "";
  std::string out = exchange_on(fd, request, bound);
  ::close(fd);
  return out;
}

// "/big": `pieces` copies of `piece`, streamed with its length; anything else: "small".
inline HttpHandler big_reply_handler(std::size_t pieces, const std::string& piece) {
  return [pieces, piece](const HttpRequest& req) {
    HttpReply r;
    r.status = 200;
    r.content_type = "text/plain";
    if (req.path != "/big") {
      r.body = "small";
      return r;
    }
    r.length = pieces * piece.size();
    auto left = std::make_shared<std::size_t>(pieces);
    r.stream = [left, piece](std::string& out) {
      if (*left == 0) return 0;
      --*left;
      out = piece;
      return 1;
    };
    return r;
  };
}

}  // namespace qel::daemon::docshost::front_client
