#include "brain/ops/message_send.hpp"

#include "client/brain_requests.hpp"
#include "platform/clock.hpp"

namespace qel::brain::ops {

qel::Result<SendAnswer, platform::IoError> send_message_remote(daemon::Brain& b, const Peer& peer,
                                                               const wire::WanMessage& m) {
  std::optional<wire::WanReply> reply;
  auto end = call_remote(b, peer, send_description, wire::ndjson::encode_wan_message(m), [&](std::string_view line) {
    auto r = wire::WanReply::from_json_line(line);
    if (r) reply = std::move(*r);
    return r.has_value();
  });
  if (!end) return std::unexpected(end.error());
  SendAnswer a;
  if (*end == CallEnd::TimedOut) a.result = SendResult::TimedOut;
  if (*end != CallEnd::Answered) return a;
  a.outcome = reply->outcome;
  using W = daemon::brain::WanOutcome;
  auto o = daemon::brain::read_wan_outcome(reply->outcome);
  switch (o) {
    case W::Delivered: a.result = SendResult::Delivered; break;
    case W::Spooled: a.result = SendResult::Spooled; break;
    case W::Duplicate: a.result = SendResult::Duplicate; break;
    case W::Refused: a.result = SendResult::Refused; break;
    case W::NoPerch: a.result = SendResult::NoPerch; break;
    case W::Unknown: a.result = SendResult::Unconfirmed; break;
  }
  // An answer from that node within the reply window is then admitted as a reply.
  if (m.sender_proven) daemon::brain::note_outbound_delivery(o, *m.sender_proven, peer.node_id_hex, platform::clock::now_ms());
  return a;
}

}  // namespace qel::brain::ops
