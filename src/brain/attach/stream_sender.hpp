// The sending half of the brain's remote attach: record lines to the peer's mesh stream
// through a broker connection of the attach's own, gathered while they come faster
// than they go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/brain_client.hpp"
#include "client/rattach/send_gather.hpp"
#include "platform/result.hpp"

namespace qel::brain::attach {

class StreamSender {
 public:
  // The most a send carries, and what may wait beside the one going out.
  static constexpr std::size_t kBatch = client::rattach::SendGather<platform::IoError>::kBatch;

  StreamSender(client::BrokerClient conn, std::uint64_t stream_id);
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // Queues the bytes (or sends them at once); `finish` ends the stream after them and
  // returns once everything has gone. A failed send fails this and every later call.
  qel::Result<void, platform::IoError> send(std::string_view bytes, bool finish = false) {
    return gather_.send(bytes, finish);
  }

 private:
  client::BrokerClient conn_;
  std::uint64_t stream_id_;
  client::rattach::SendGather<platform::IoError> gather_;  // last: its sender goes before the connection
};

}  // namespace qel::brain::attach
