// The broker's sending half of one client connection, with a time bound on every
// write. A write that passes its bound or fails retires the physical connection for
// good: in-flight I/O is aborted, the socket is shut down, and later writes fail at once.
//
// Lock order: the write gate's lock before the first-write and in-flight locks; the
// trail, first-write, in-flight and retired-slot locks take nothing further. Retiring
// (and its log line) runs with none held; the watchdog lets its own lock go first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "wire/local/envelope.hpp"

namespace qel::daemon {

namespace broker {
// QEL_BRAIN_WRITE_DEADLINE_MS: "+"? digits, else 15 s; no clamp.
std::chrono::milliseconds write_deadline();
}  // namespace broker

namespace conn {
// One line to standard error, made single-line.
void log_line(std::string_view message);
// Process-wide ms since the first stamp taken.
std::uint64_t mono_ms();
}  // namespace conn

class BoundedConn {
 public:
  struct State;
  enum class WriteOutcome { Written, Skipped };

  // The process's one "conn-watchdog" thread bounds its writes (started with the first).
  static std::shared_ptr<BoundedConn> make(platform::LocalStream half, std::chrono::milliseconds bound);
  // A connection inside this process: each write is handed to `deliver` on the
  // writer's own thread, with no gate between writers (the receiver orders them). A
  // failed delivery retires it as a failed socket write would.
  using Deliver = std::function<qel::Result<void, platform::IoError>(const wire::Envelope&)>;
  static std::shared_ptr<BoundedConn> make_inproc(Deliver deliver, std::chrono::milliseconds bound);
  ~BoundedConn();
  BoundedConn(const BoundedConn&) = delete;

  qel::Result<void, platform::IoError> write(const wire::Envelope& env);
  // A frame for a client that reads at its own pace: the wait for the gate is bounded,
  // the write itself waits as long as the client holds its end open.
  qel::Result<void, platform::IoError> write_patiently(const wire::Envelope& env);
  // Retires the connection, which gives up a patient write in flight.
  void give_up();
  // Writes only while `generation` still equals `expected`; otherwise nothing, Skipped.
  qel::Result<WriteOutcome, platform::IoError> write_if_current(const wire::Envelope& env,
                                                                  const std::atomic<std::uint64_t>& generation,
                                                                  std::uint64_t expected);

  void note_trail(std::string_view note);
  std::string label() const;
  void log_lifecycle(std::string_view event, std::optional<std::string_view> detail = std::nullopt) const;

  std::uint64_t id() const;
  bool retired() const;
  // Whether the client has hung up or its socket broke, looked at without reading (a
  // connection inside this process never has).
  bool hung_up() const;
  std::chrono::milliseconds bound() const;

 private:
  explicit BoundedConn(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace qel::daemon
