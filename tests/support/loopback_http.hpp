// Plain HTTP GETs to a listener on this machine's loopback, for tests that look at
// what a real server answers: one read to the end, and one that reads only when told.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace qel::test {

struct HttpGot {
  int status = 0;  // 0 when no whole head came back
  std::string head;
  std::string body;  // as sent, chunked or not
};

// A socket connected to 127.0.0.1:`port` whose reads wait at most `idle`, with a
// receive buffer of `rcvbuf` bytes when it is not 0; -1 when it could not connect.
inline int loopback_connect(std::uint16_t port, std::chrono::seconds idle, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{static_cast<time_t>(idle.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// One GET on its own connection to 127.0.0.1:`port`, read to the end; a read waits at
// most `idle`. `extra` is added to the request's head, each line ending in CRLF.
inline HttpGot loopback_get(std::uint16_t port, const std::string& path, std::chrono::seconds idle,
                            const std::string& extra = "") {
  HttpGot g;
  const int fd = loopback_connect(port, idle);
  std::string raw;
  if (fd >= 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return g;
  g.status = std::atoi(raw.substr(9, 3).c_str());
  g.head = raw.substr(0, end);
  g.body = raw.substr(end + 4);
  return g;
}

// A client with a small receive buffer that asks for `path` and reads only when told;
// a read waits at most 60 s. `where` runs the making of its socket (in another network
// namespace, say); none: here.
struct SlowReader {
  int fd = -1;
  std::string got;
  SlowReader(std::uint16_t port, const std::string& path, const std::string& extra = "",
             const std::function<void(const std::function<void()>&)>& where = {}) {
    const auto open = [&] {
      fd = loopback_connect(port, std::chrono::seconds(60), 4096);
      if (fd < 0) return;
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "Connection: close\r\n\r\n";
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    };
    if (where)
      where(open);
    else
      open();
  }
  ~SlowReader() {
    if (fd >= 0) ::close(fd);
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  // Reads until `n` bytes are in (or the end); false at the end or an error.
  bool read_some(std::size_t n) {
    char buf[4096];
    while (got.size() < n) {
      auto r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return true;
  }
  // Reads to the end at no more than `per_sec` bytes a second, pausing after each read
  // for as long as its bytes take at that pace (the pace is what the test is about);
  // false on an error or a read that waited past its bound.
  bool read_paced(std::size_t per_sec) {
    char buf[4096];
    for (;;) {
      auto r = ::recv(fd, buf, sizeof buf, 0);
      if (r == 0) return true;
      if (r < 0) return false;
      got.append(buf, static_cast<std::size_t>(r));
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(r) * 1000000 /
                                                            static_cast<std::int64_t>(per_sec)));
    }
  }
  std::string head() const { return got.substr(0, got.find("\r\n\r\n")); }
  std::string body() const {
    auto at = got.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : got.substr(at + 4);
  }
};

}  // namespace qel::test
