/*
 * Turns the bytes of one inbound stream into records acted on and a final outcome. run_feed drives
 * read_stream, whose callback cuts each chunk into lines and passes them to the feed's act, while
 * the reply goes out on the same connection. Errors travel up as text, and run_feed decides
 * whether one means a failed serve or a served stream that was cut short.
 */
#include "brain/dispatch/feed.hpp"

#include "client/brain_requests.hpp"
#include "wire/mesh/line_decoder.hpp"

namespace qel::brain::dispatch {

std::string_view trim_json_ws(std::string_view line) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && ws(line.front())) line.remove_prefix(1);
  while (!line.empty() && ws(line.back())) line.remove_suffix(1);
  return line;
}

namespace {

std::string with_count(std::string_view summary, std::uint64_t n) {
  std::string s(summary);
  // Only the first "{}" is replaced: "wan feed: {} record(s)" with 3 gives "wan feed: 3
  // record(s)". A summary without the mark comes back unchanged.
  if (auto at = s.find("{}"); at != std::string::npos) s.replace(at, 2, std::to_string(n));
  return s;
}

}  // namespace

qel::Result<void, std::string> read_stream(client::BrokerClient& conn, std::uint64_t stream_id, const DataAct& on_data,
                                           std::chrono::milliseconds idle) {
  if (auto s = client::net_stream_subscribe(conn, stream_id, 0); !s) return std::unexpected(s.error().text);
  using Clock = std::chrono::steady_clock;
  // Stays empty when the connection's reads cannot carry a deadline; the wait then has no limit
  // and the idle reset below never applies.
  std::optional<client::Instant> until;
  if (conn.reads_bounded()) until = Clock::now() + idle;
  for (;;) {
    auto in = conn.await_reply(until);
    if (!in && in.error().kind == platform::IoKind::TimedOut && until) {
      (void)client::net_stream_retire(conn, stream_id, true);
      return std::unexpected("the stream brought no byte for " + std::to_string(idle.count()) +
                             " ms while it was read; reset");
    }
    if (!in) return std::unexpected(in.error().text);
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) return std::unexpected(e->message);
    if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in)) {
      if (eof->stream_id == stream_id) return {};
      continue;
    }
    auto* d = std::get_if<client::InboundStreamData>(&*in);
    if (!d || d->event.stream_id != stream_id) continue;
    if (auto r = on_data(d->data); !r) return r;
    // Only data of this stream moves the deadline, so events of other streams cannot keep a silent
    // one open. It is counted from after on_data returns, so time spent acting on a chunk is not
    // taken for silence.
    if (until) until = Clock::now() + idle;
  }
}

WorkerOutcome run_feed(client::BrokerClient& conn, std::uint64_t stream_id, std::string_view summary, const LineAct& act) {
  wire::ndjson::LineSplitter split;
  std::uint64_t records = 0;
  bool replied = false;
  auto read = read_stream(conn, stream_id, [&](std::string& data) -> qel::Result<void, std::string> {
    // The splitter holds at most one line's worth, up to the framing's bound.
    split.feed(data, [&](std::string_view line) {
      auto done = act(line);
      if (!done) return;
      ++records;
      // Later replies are dropped though their records still count. The flag is set before the
      // send, whose result is ignored, so a reply that failed to go out is not tried again.
      if (done->reply && !replied) {
        replied = true;
        (void)client::net_stream_send(conn, stream_id, *done->reply, 0, std::nullopt, true);
      }
    });
    return {};
  });
  // What was acted on before a cut was done (a message spooled, a reply sent): the stream
  // was served, not failed, and serving it again would do it twice.
  if (!read && records > 0) return Served{with_count(summary, records) + ", then cut: " + read.error(), false, true};
  if (!read) return Failed{read.error()};
  return Served{with_count(summary, records)};
}

}  // namespace qel::brain::dispatch
