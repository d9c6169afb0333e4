/*
 * Answers NTP requests over loopback UDP from one background thread, which starts in the
 * constructor and ends in the destructor. Tests steer it through atomics, read anew for each
 * request.
 */
#include "support/fake_ntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qel::test {

FakeNtpServer::FakeNtpServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeNtpServer::~FakeNtpServer() {
  stop_.store(true);
  // The join comes before the close, so the thread never polls a closed descriptor; its 50 ms poll
  // bounds the wait.
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string FakeNtpServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeNtpServer::serve() {
  while (!stop_.load() && fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t req[64];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    requests_.fetch_add(1);
    Mode m = mode_.load();
    if (m == Mode::Silent) continue;
    std::uint8_t reply[48] = {};
    reply[0] = 0x24;  // version 4, server
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // NTP counts seconds from 1900, Unix time from 1970; the constant is the difference.
    std::uint64_t secs = m == Mode::ZeroTime ? 0 : static_cast<std::uint64_t>(now + offset_.load()) + 2208988800ULL;
    for (int i = 0; i < 4; ++i) reply[40 + i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
    // The seconds fill bytes 40 to 43, so 43 bytes cut off the last one.
    std::size_t size = m == Mode::Short ? 43 : 48;
    ::sendto(fd_, reply, size, 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace qel::test
