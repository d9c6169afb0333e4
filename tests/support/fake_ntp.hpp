// A fake NTP server on 127.0.0.1 for tests: it answers each request with the system
// clock moved by a chosen offset, or with a broken reply, or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qel::test {

class FakeNtpServer {
 public:
  enum class Mode : std::uint8_t { Answer, Silent, Short, ZeroTime };

  FakeNtpServer();
  ~FakeNtpServer();
  FakeNtpServer(const FakeNtpServer&) = delete;
  FakeNtpServer& operator=(const FakeNtpServer&) = delete;

  // "127.0.0.1:PORT", for QEL_NTP_SERVER.
  std::string address() const;
  void set_offset(std::int64_t secs) { offset_.store(secs); }
  void set_mode(Mode m) { mode_.store(m); }
  // Requests received so far, answered or not.
  std::uint64_t requests() const { return requests_.load(); }

 private:
  void serve();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::int64_t> offset_{0};
  std::atomic<Mode> mode_{Mode::Answer};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qel::test
