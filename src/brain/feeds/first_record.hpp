// The request of a one-request stream: the first record of type T that the stream's
// line decoder reads, waited for within the connection's operation deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_net.hpp"

namespace qel::brain::feeds {

// None when the stream ends first; broker errors and a passed deadline are the failure.
template <class T, class Decoder>
qel::Result<std::optional<T>, platform::IoError> first_record(daemon::Brain& b, std::uint64_t stream_id) {
  const auto deadline = b.op_deadline();
  Decoder lines;
  for (;;) {
    auto in = b.await_reply(deadline);
    if (!in) return std::unexpected(in.error());
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in))
      return std::unexpected(platform::io_error(platform::IoKind::Other, e->message));
    if (auto* d = std::get_if<daemon::InboundStreamData>(&*in)) {
      if (d->event.stream_id != stream_id) continue;
      for (auto& rec : lines.decode(d->data))
        if (auto* r = std::get_if<T>(&rec.v)) return std::optional<T>(std::move(*r));
      continue;
    }
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in)) {
      if (eof->stream_id == stream_id) return std::optional<T>();
    }
  }
}

}  // namespace qel::brain::feeds
