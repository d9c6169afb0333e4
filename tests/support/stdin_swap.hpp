// This process's descriptor 0 put on a pipe, a directory (every read fails) or
// nothing, for the test's length, and put back after.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qel::test {

class StdinSwap {
 public:
  StdinSwap() : saved_(::dup(0)) {}
  ~StdinSwap() {
    if (saved_ >= 0) {
      ::dup2(saved_, 0);
      ::close(saved_);
    }
    if (writer_.joinable()) writer_.join();
  }
  // Standard input reads `bytes` and then its end; written from a thread of its own so
  // that input larger than the pipe's buffer flows. A reader that stops early ends the
  // writer at the swap back (its write fails instead of raising SIGPIPE).
  void pipe_in(std::string bytes) {
    ::signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::dup2(p[0], 0), 0);
    ::close(p[0]);
    writer_ = std::thread([fd = p[1], bytes = std::move(bytes)] {
      std::size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // Every read of standard input fails (EISDIR).
  void directory_in() {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 0), 0);
    ::close(fd);
  }
  void closed_in() { ::close(0); }

 private:
  int saved_;
  std::thread writer_;
};

}  // namespace qel::test
