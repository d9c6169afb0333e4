#include "brain/attach/stream_sender.hpp"

#include <chrono>

#include "client/brain_requests.hpp"

namespace qel::brain::attach {

using platform::IoError;

namespace {

// The most a caller waits for room: the local broker reads each send within its own
// write bound, so this passes only when it no longer reads at all.
constexpr auto kRoomWait = std::chrono::seconds(60);

}  // namespace

StreamSender::StreamSender(client::BrokerClient conn, std::uint64_t stream_id)
    : conn_(std::move(conn)),
      stream_id_(stream_id),
      gather_(
          [this](std::string_view bytes, bool finish) -> qel::Result<void, IoError> {
            auto r = client::net_stream_send(conn_, stream_id_, bytes, 0, std::nullopt, finish);
            if (!r) return std::unexpected(r.error());
            return {};
          },
          kRoomWait,
          [] { return platform::io_error(platform::IoKind::TimedOut, "attach stream send: no room within 60 s"); }) {}

}  // namespace qel::brain::attach
