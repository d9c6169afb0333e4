// The sending half of a remote attach: record lines to the peer's mesh stream, in the
// order they were given. A line that finds nothing going out goes at once on the
// caller's thread, so a typed key's echo waits for no other thread; while output comes
// faster than that, lines gather and a sender thread of the attach's own takes all
// that is ready in one send, the caller waiting only when a whole batch is still
// waiting to go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/brain_client.hpp"
#include "platform/result.hpp"

namespace qel::brain::attach {

class StreamSender {
 public:
  // The most a send carries, and what may wait beside the one going out.
  static constexpr std::size_t kBatch = 256 * 1024;

  StreamSender(client::BrokerClient conn, std::uint64_t stream_id);
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // Queues the bytes (or sends them at once); `finish` ends the stream after them and
  // returns once everything has gone. A failed send fails this and every later call.
  qel::Result<void, platform::IoError> send(std::string_view bytes, bool finish = false);

 private:
  qel::Result<void, platform::IoError> send_now(std::string_view bytes, bool finish);
  void run();

  client::BrokerClient conn_;
  std::uint64_t stream_id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string waiting_;
  bool finish_ = false;
  bool busy_ = false;  // a send is going out, on either thread
  bool stop_ = false;
  std::optional<platform::IoError> failed_;
  std::chrono::steady_clock::time_point last_done_{};
  std::thread thread_;
};

}  // namespace qel::brain::attach
