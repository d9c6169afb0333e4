/*
 * Carries a rest request to another node over a broker stream and waits for its reply.
 * forward_wake makes up to two attempts through forward_once, which dials the target and hands the
 * new connection to rest_request. That function opens the stream, sends one JSON line, subscribes,
 * and then filters what the broker delivers until a reply, the stream's end, an error or the
 * deadline.
 */
#include "client/rest/rest_remote.hpp"

#include "client/brain_requests.hpp"
#include "platform/clock.hpp"
#include "store/identity/node_key.hpp"

namespace qel::client::rest {

using platform::IoError;

qel::Result<std::optional<wire::RestReply>, IoError> rest_request(BrokerClient& b, std::uint64_t conn_id,
                                                                  const wire::RestRequest& req, std::uint64_t op,
                                                                  wire::msg::Minter minter) {
  auto opened = net_stream_open(b, conn_id, op, minter, wire::msg::StreamLifetime::Durable);
  if (!opened) return std::unexpected(opened.error());
  const auto stream = opened->stream_id;
  // The request goes out first: the broker keeps what the peer sends until we subscribe.
  auto line = wire::RestRecord{req}.to_json() + "\n";
  if (auto s = net_stream_send(b, stream, line, 0, std::nullopt, true); !s) return std::unexpected(s.error());
  if (auto s = net_stream_subscribe(b, stream, 0); !s) return std::unexpected(s.error());
  // One deadline covers the whole wait; data for other streams does not extend it.
  const auto deadline = b.op_deadline();
  // Kept outside the loop because a record may be split over several data events.
  wire::ndjson::RestRecordDecoder lines;
  for (;;) {
    auto in = b.await_reply(deadline);
    if (!in) return std::unexpected(in.error());
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in))
      return std::unexpected(platform::io_error(platform::IoKind::Other, e->message));
    if (auto* d = std::get_if<InboundStreamData>(&*in)) {
      // The client may deliver events of other streams too; those are dropped here.
      if (d->event.stream_id != stream) continue;
      for (auto& rec : lines.decode(d->data))
        if (auto* r = std::get_if<wire::RestReply>(&rec.v)) return std::optional<wire::RestReply>(std::move(*r));
      continue;
    }
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in))
      if (eof->stream_id == stream) return std::optional<wire::RestReply>();
  }
}

namespace {

qel::Result<std::optional<wire::RestReply>, IoError> forward_once(BrokerClient& b, const proto::json::JsonValue& target,
                                                                  std::string_view endpoint, std::uint64_t at_ms) {
  auto d = net_dial(b, target, 0, std::nullopt);
  if (!d) return std::unexpected(d.error());
  // With node id "ab12" and at_ms 5000 this is "ab12:wakefwd:5000". The same at_ms is also the
  // stream's `op`, so both change together on a second attempt.
  const std::string op_id = store::identity::own_node_hex().value_or("") + ":wakefwd:" + std::to_string(at_ms);
  return rest_request(b, d->conn_id, {std::string(endpoint), "wake", op_id}, at_ms, wire::msg::Minter::Wake);
}

}  // namespace

qel::Result<std::optional<wire::RestReply>, IoError> forward_wake(BrokerClient& b, const proto::json::JsonValue& target,
                                                                  std::string_view endpoint, std::uint64_t at_ms) {
  auto r = forward_once(b, target, endpoint, at_ms);
  if (r || !broker::is_lock_lost(r.error())) return r;
  // The second attempt dials afresh and needs a later time to get an op id of its own: if the
  // clock still reads 5000 for an at_ms of 5000, it uses 5001.
  r = forward_once(b, target, endpoint, std::max(platform::clock::now_ms(), at_ms + 1));
  if (r || !broker::is_lock_lost(r.error())) return r;
  return std::unexpected(platform::io_error(platform::IoKind::Other,
                                            "the connection to the target was reset during the request; try again"));
}

}  // namespace qel::client::rest
