#include "brain/ops/message_send.hpp"

#include "client/brain_requests.hpp"
#include "platform/clock.hpp"

namespace qel::brain::ops {

qel::Result<SendAnswer, platform::IoError> send_message_remote(client::BrokerClient& b, const Peer& peer,
                                                               const wire::WanMessage& m) {
  auto deadline = b.pump_deadline(send_description);
  if (!deadline) return std::unexpected(deadline.error());
  auto stream = put_request(b, peer, wire::ndjson::encode_wan_message(m));
  if (!stream) return std::unexpected(stream.error());
  std::optional<wire::WanReply> reply;
  auto end = await_answer(b, *stream, send_description, *deadline, [&](std::string_view line) {
    auto r = wire::WanReply::from_json_line(line);
    if (r) reply = std::move(*r);
    return r.has_value();
  });
  SendAnswer a;
  if (!end) {
    if (!end.error().link_lost) return std::unexpected(std::move(end.error().error));
    // The message was this node's daemon's to send: whether it went, nobody here knows.
    a.result = SendResult::LinkLost;
    a.detail = std::move(end.error().error.text);
    return a;
  }
  if (*end == CallEnd::TimedOut) a.result = SendResult::TimedOut;
  if (!reply) return a;
  a.outcome = reply->outcome;
  a.detail = reply->detail;
  using W = client::brain::WanOutcome;
  auto o = client::brain::read_wan_outcome(reply->outcome);
  switch (o) {
    case W::Delivered: a.result = SendResult::Delivered; break;
    case W::Spooled: a.result = SendResult::Spooled; break;
    case W::Duplicate: a.result = SendResult::Duplicate; break;
    case W::Refused: a.result = SendResult::Refused; break;
    case W::NoPerch: a.result = SendResult::NoPerch; break;
    case W::Unknown: a.result = SendResult::Unconfirmed; break;
  }
  // An answer from that node within the reply window is then admitted as a reply.
  if (m.sender_proven) client::brain::note_outbound_delivery(o, *m.sender_proven, peer.node_id_hex, platform::clock::now_ms());
  return a;
}

}  // namespace qel::brain::ops
