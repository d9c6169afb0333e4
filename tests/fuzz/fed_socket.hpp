// A fuzz input as a peer's side of a stream connection: the reader end receives the
// bytes and then end of file, as from a peer that wrote them and hung up.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace qel::fuzz {

class FedSocket {
 public:
  explicit FedSocket(std::string_view bytes) : rest_(bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    reader_ = fds[0];
    writer_ = fds[1];
    // What fits in the socket's buffer goes now; a longer input is fed by a thread
    // while the reader drains it.
    std::size_t done = 0;
    while (done < rest_.size()) {
      ssize_t w = ::send(writer_, rest_.data() + done, rest_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    rest_.erase(0, done);
    if (rest_.empty()) {
      hang_up();
    } else {
      feeder_ = std::thread([this] {
        std::size_t off = 0;
        while (off < rest_.size()) {
          ssize_t w = ::send(writer_, rest_.data() + off, rest_.size() - off, MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;  // the reader went away
          off += static_cast<std::size_t>(w);
        }
        hang_up();
      });
    }
  }
  FedSocket(const FedSocket&) = delete;
  FedSocket& operator=(const FedSocket&) = delete;
  ~FedSocket() {
    if (reader_ >= 0) ::close(reader_);
    if (feeder_.joinable()) feeder_.join();
    hang_up();
  }

  // The reading end; the caller owns it from here (closing it stops the feeder).
  int take_reader() {
    int fd = reader_;
    reader_ = -1;
    return fd;
  }

 private:
  void hang_up() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

  std::string rest_;
  int reader_ = -1;
  int writer_ = -1;
  std::thread feeder_;
};

}  // namespace qel::fuzz
