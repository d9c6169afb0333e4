#include "brain/ops/message_send.hpp"

#include "client/brain_requests.hpp"
#include "platform/clock.hpp"

namespace qel::brain::ops {

qel::Result<SendAnswer, platform::IoError> send_message_remote(client::BrokerClient& b, const Peer& peer,
                                                               const wire::WanMessage& m) {
  auto end = call_for<wire::WanReply>(b, peer, send_description, wire::ndjson::encode_wan_message(m));
  if (!end) return std::unexpected(end.error());
  SendAnswer a;
  if (std::holds_alternative<TimedOut>(*end)) a.result = SendResult::TimedOut;
  auto* reply = std::get_if<wire::WanReply>(&*end);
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
