// The two ends of a one-request stream: the request, the first record of type T that
// the stream's line decoder reads within the connection's operation deadline; and our
// side's last bytes, sent with finish.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::brain::feeds {

// None when the stream ends first; broker errors and a passed deadline are the failure.
template <class T, class Decoder>
qel::Result<std::optional<T>, platform::IoError> first_record(client::BrokerClient& b, std::uint64_t stream_id) {
  const auto deadline = b.op_deadline();
  Decoder lines;
  for (;;) {
    auto in = b.await_reply(deadline);
    if (!in) return std::unexpected(in.error());
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in))
      return std::unexpected(platform::io_error(platform::IoKind::Other, e->message));
    if (auto* d = std::get_if<client::InboundStreamData>(&*in)) {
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

// `bytes` (possibly none) as the stream's last send.
inline qel::Result<void, platform::IoError> finish_stream(client::BrokerClient& b, std::uint64_t stream,
                                                          std::string_view bytes) {
  auto s = client::net_stream_send(b, stream, bytes, 0, std::nullopt, true);
  if (!s) return std::unexpected(s.error());
  return {};
}

// A stream the access rules refused for `surface`: the kind's refusal reply as our
// side's last bytes, so the asker can tell a refusal from silence.
inline qel::Result<void, platform::IoError> refuse_stream(client::BrokerClient& b, std::uint64_t stream,
                                                          wire::StreamKind kind, std::string_view surface) {
  return finish_stream(b, stream, wire::refusal::reply_line(kind, surface).value_or(std::string()));
}

// What a stream's serving side starts with: the subscription from 0 and the request.
// When the stream ends without one, our side is ended too and the result is none.
inline constexpr std::string_view no_request_text = "stream ended before a request";
template <class T, class Decoder>
qel::Result<std::optional<T>, platform::IoError> take_request(client::BrokerClient& b, std::uint64_t stream_id) {
  if (auto s = client::net_stream_subscribe(b, stream_id, 0); !s) return std::unexpected(s.error());
  auto req = first_record<T, Decoder>(b, stream_id);
  if (!req || *req) return req;
  if (auto s = finish_stream(b, stream_id, ""); !s) return std::unexpected(s.error());
  return req;
}

}  // namespace qel::brain::feeds
