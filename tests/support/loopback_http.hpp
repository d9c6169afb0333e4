// One plain HTTP GET to a listener on this machine's loopback, for tests that look at
// what a real server answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qel::test {

struct HttpGot {
  int status = 0;  // 0 when no whole head came back
  std::string head;
  std::string body;  // as sent, chunked or not
};

// One GET on its own connection to 127.0.0.1:`port`, read to the end; a read waits at
// most `idle`. `extra` is added to the request's head, each line ending in CRLF.
inline HttpGot loopback_get(std::uint16_t port, const std::string& path, std::chrono::seconds idle,
                            const std::string& extra = "") {
  HttpGot g;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(idle.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return g;
  g.status = std::atoi(raw.substr(9, 3).c_str());
  g.head = raw.substr(0, end);
  g.body = raw.substr(end + 4);
  return g;
}

}  // namespace qel::test
