#include "brain/ops/message_send.hpp"

#include "client/brain_requests.hpp"
#include "net/host/errors.hpp"
#include "platform/clock.hpp"

namespace qel::brain::ops {

std::optional<SendResult> write_failure_result(const platform::IoError& e) {
  using platform::IoKind;
  // Cut on its way, or the broker went away before all of it went out: the peer keeps
  // nothing of a stream that never came whole.
  if (e.text.find(net::nethost::kCutBeforeEnd) != std::string::npos) return SendResult::Cut;
  if (e.kind == IoKind::TimedOut) return SendResult::Unconfirmed;
  if (e.kind != IoKind::Other) return SendResult::LinkLost;
  // Refusals the broker gives before it writes a byte of the stream.
  for (std::string_view before : {net::nethost::kNoSuchStream, net::nethost::kLeaseCanceled})
    if (e.text.find(before) != std::string::npos) return std::nullopt;
  // Its end may have gone out before the write failed: the peer may hold it whole.
  return SendResult::Unconfirmed;
}

namespace {

// Whether the stream's connection has heard the peer within the reply budget, as the
// broker tells; not known is not heard.
bool heard_lately(client::BrokerClient& b, std::uint64_t stream) {
  const auto budget = b.capped_deadline();
  if (!budget) return false;
  const auto quiet = client::net_stream_conn_quiet(b, stream);
  return quiet && *quiet && **quiet < *budget - std::chrono::steady_clock::now();
}

SendAnswer unanswered(SendResult r, platform::IoError e) {
  SendAnswer a;
  a.result = r;
  a.link_lost = e.kind != platform::IoKind::Other && e.kind != platform::IoKind::TimedOut;
  a.detail = std::move(e.text);
  return a;
}

}  // namespace

qel::Result<SendAnswer, platform::IoError> send_message_remote(client::BrokerClient& b, const Peer& peer,
                                                               const wire::WanMessage& m) {
  // A carrier whose waits cannot time out is refused before anything goes.
  if (auto bounded = b.pump_deadline(send_description); !bounded) return std::unexpected(bounded.error());
  const std::string record = wire::ndjson::encode_wan_message(m);
  // A message goes before the mesh's own bulk on the connection.
  auto stream = open_request_stream(b, peer, record, 0, std::nullopt, true);
  if (!stream) return std::unexpected(stream.error());
  // From here on the broker may have the message: no failure says that nothing went.
  if (auto w = write_request(b, *stream, record); !w) {
    auto r = write_failure_result(w.error());
    if (!r) return std::unexpected(std::move(w.error()));
    const bool past_end = *r == SendResult::Unconfirmed && w.error().kind == platform::IoKind::Other;
    auto a = unanswered(*r, std::move(w.error()));
    a.heard = past_end && heard_lately(b, stream->id);
    return a;
  }
  // The reply is waited for once the record is written, however long its writing took.
  auto deadline = b.pump_deadline(send_description);
  if (!deadline) return unanswered(SendResult::Unconfirmed, std::move(deadline.error()));
  std::optional<wire::WanReply> reply;
  auto end = await_answer(b, stream->id, send_description, *deadline, [&](std::string_view line) {
    auto r = wire::WanReply::from_json_line(line);
    if (r) reply = std::move(*r);
    return r.has_value();
  });
  // The record is written whole: a wait that fails leaves unknown whether it arrived,
  // and a broken link leaves it this node's daemon's to send.
  if (!end)
    return unanswered(end.error().link_lost ? SendResult::LinkLost : SendResult::Unconfirmed,
                      std::move(end.error().error));
  SendAnswer a;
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
