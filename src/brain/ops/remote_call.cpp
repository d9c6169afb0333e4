#include "brain/ops/remote_call.hpp"

#include <algorithm>
#include <chrono>

#include "client/brain_requests.hpp"
#include "wire/mesh/cross_node.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::brain::ops {

qel::Result<RequestStream, platform::IoError> open_request_stream(client::BrokerClient& b, const Peer& peer,
                                                                  std::string_view record_line, std::uint64_t op,
                                                                  std::optional<wire::msg::Minter> minter, bool urgent) {
  // No node takes a first record past the bound: it would only be refused there.
  if (auto too_large = wire::first_record_too_large(record_line))
    return std::unexpected(platform::IoError{platform::IoKind::InvalidInput, 0, std::move(*too_large)});
  auto opened = client::net_stream_open(b, peer.conn_id, op, minter, wire::msg::StreamLifetime::Durable, urgent);
  if (!opened) return std::unexpected(opened.error());
  return RequestStream{opened->stream_id, opened->tells_whole};
}

qel::Result<void, platform::IoError> write_request(client::BrokerClient& b, const RequestStream& stream,
                                                   std::string_view record_line) {
  // Answered once written: a record that takes long on a slow link is not cut here.
  return client::net_stream_send_whole(b, stream.id, record_line, stream.tells_whole);
}

qel::Result<std::uint64_t, platform::IoError> put_request(client::BrokerClient& b, const Peer& peer,
                                                          std::string_view record_line, std::uint64_t op,
                                                          std::optional<wire::msg::Minter> minter) {
  auto stream = open_request_stream(b, peer, record_line, op, minter);
  if (!stream) return std::unexpected(stream.error());
  if (auto s = write_request(b, *stream, record_line); !s) return std::unexpected(s.error());
  return stream->id;
}

namespace {

// The deadline a reply wait past its budget moves to, from the broker's word on the
// stream: none once its connection has brought nothing of the peer's for a whole budget.
std::optional<client::Instant> moving_deadline(const wire::msg::NetStreamOpenerReply& r, client::Instant now,
                                               std::chrono::nanoseconds budget, client::Instant cap) {
  if (!r.conn_quiet_ms || now >= cap) return std::nullopt;
  const std::chrono::nanoseconds quiet = std::chrono::milliseconds(*r.conn_quiet_ms);
  if (quiet >= budget) return std::nullopt;
  return std::min(now + (budget - quiet), cap);
}

}  // namespace

qel::Result<CallEnd, AwaitFailure> await_answer(client::BrokerClient& b, std::uint64_t stream,
                                                std::string_view description, client::Instant deadline,
                                                const std::function<bool(std::string_view line)>& decode) {
  using wire::msg::NetStreamOpenerReply;
  // The whole reply is read from the start of the stream. The request is written by now:
  // a link that breaks here broke after the hand-over.
  if (auto s = client::net_stream_subscribe(b, stream, 0); !s) return std::unexpected(AwaitFailure{s.error(), true});
  const auto budget = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), {});
  auto cap = deadline + (kMovingReplyBudgets - 1) * budget;
  // Past the deadline the broker is asked about the stream; its reply is read here, so
  // the stream's own data meanwhile is not lost.
  bool asked = false, moved_since_asked = false;
  wire::ndjson::LineSplitter lines;
  for (;;) {
    auto in = b.await_reply(deadline);
    if (!in) {
      if (in.error().kind != platform::IoKind::TimedOut) return std::unexpected(AwaitFailure{in.error(), true});
      if (asked) return CallEnd::NoReply;
      if (auto r = b.request(wire::msg::NetStreamOpenerReq{stream}); !r)
        return std::unexpected(AwaitFailure{r.error(), true});
      asked = true;
      moved_since_asked = false;
      if (auto d = b.op_deadline()) deadline = *d;
      continue;
    }
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) {
      // Asked about, the stream is gone: its connection ended under it, unanswered.
      if (asked) return CallEnd::NoReply;
      return std::unexpected(AwaitFailure{platform::IoError{platform::IoKind::Other, 0, e->message}, false});
    }
    if (auto* o = std::get_if<client::InboundOther>(&*in); o && asked && o->kind == NetStreamOpenerReply::kind) {
      // Silence is the peer's only while the stream still stands, and it is silence
      // only once the connection the answer comes on has stopped moving too.
      asked = false;
      if (moved_since_asked) continue;
      auto r = wire::read_msg<NetStreamOpenerReply>(o->payload);
      auto more = r ? moving_deadline(*r, std::chrono::steady_clock::now(), budget, cap) : std::nullopt;
      if (!more) return CallEnd::TimedOut;
      deadline = *more;
      continue;
    }
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in)) {
      if (eof->stream_id == stream) return CallEnd::NoReply;
      continue;
    }
    auto* d = std::get_if<client::InboundStreamData>(&*in);
    if (!d || d->event.stream_id != stream) continue;
    if (auto again = b.pump_deadline(description)) {
      deadline = *again;
      cap = deadline + (kMovingReplyBudgets - 1) * budget;
    }
    moved_since_asked = true;
    bool answered = false;
    lines.feed(d->data, [&](std::string_view line) {
      if (!answered && decode(line)) answered = true;
    });
    if (answered) return CallEnd::Answered;
  }
}

qel::Result<CallEnd, platform::IoError> call_remote(client::BrokerClient& b, const Peer& peer, std::string_view description,
                                                   std::string_view record_line,
                                                   const std::function<bool(std::string_view line)>& decode,
                                                   std::uint64_t op, std::optional<wire::msg::Minter> minter) {
  // A carrier whose waits cannot time out is refused before anything goes.
  if (auto bounded = b.pump_deadline(description); !bounded) return std::unexpected(bounded.error());
  auto stream = put_request(b, peer, record_line, op, minter);
  if (!stream) return std::unexpected(stream.error());
  // The reply is waited for once the record is written, however long its writing took.
  auto deadline = b.pump_deadline(description);
  if (!deadline) return std::unexpected(deadline.error());
  auto end = await_answer(b, *stream, description, *deadline, decode);
  if (!end) return std::unexpected(std::move(end.error().error));
  return *end;
}

}  // namespace qel::brain::ops
