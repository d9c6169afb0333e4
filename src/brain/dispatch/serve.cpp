/*
 * Takes one inbound stream from its first record to a ServeResult. serve_stream gets the opening
 * line through first_line, parses and classifies it, asks the caller for a seat where the kind
 * needs one, and only then opens the connection on which the handler runs. A return before that
 * connection neither retires nor unsubscribes the stream. The injection valves are process-wide
 * atomics, so concurrent calls share what is left in them.
 */
#include "brain/dispatch/serve.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "brain/dispatch/peer_lanes.hpp"
#include "client/brain_requests.hpp"
#include "client/web/web_proxy.hpp"
#include "net/host/errors.hpp"
#include "platform/clock.hpp"
#include "proto/json_build.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::brain::dispatch {

using client::BrokerClient;
namespace pj = proto::json;

qel::Result<BrokerClient, platform::IoError> connect_broker(std::string_view pipe, bool bounded_reads) {
  std::optional<platform::IoError> last;
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto c = bounded_reads ? BrokerClient::connect_polled(pipe, platform::clock::now_ms(), std::nullopt)
                           : BrokerClient::connect(pipe, platform::clock::now_ms());
    if (c) return std::move(*c);
    last = c.error();
    // The pause also follows the last attempt, so a broker that stays away costs at least 300 x 10
    // ms = 3 s before the error is returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop runs at least once and each failed attempt sets `last`, so it holds a value here.
  return std::unexpected(*last);
}

namespace {

// The test valves: each reads its variable once per process, at first use.
struct Valves {
  std::atomic<bool> transient_once;
  std::atomic<bool> seatblocked_once;
  std::atomic<std::uint64_t> registry_seatblocked;

  // Gives 0, which injects nothing, for text that is not a plain decimal: "+12" is 12, while
  // "12x", "+" and "-1" are 0. The cap of 19 digits keeps the sum from overflowing, as
  // 9999999999999999999 still fits in 64 unsigned bits.
  static std::uint64_t count_of(const char* v) {
    if (!v) return 0;
    std::string_view s(v);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 19) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  Valves()
      : transient_once(std::getenv("QEL_DISPATCH_INJECT_TRANSIENT_ONCE") != nullptr),
        seatblocked_once(std::getenv("QEL_DISPATCH_INJECT_SEATBLOCKED_ONCE") != nullptr),
        registry_seatblocked(count_of(std::getenv("QEL_DISPATCH_INJECT_REGISTRY_SEATBLOCKED"))) {}

  // Takes one injected failure if one is left. A failed exchange reloads `n`, so the loop tests
  // the fresh count and never steps below zero: with a count of 2, exactly two calls return true,
  // however many threads ask.
  bool take_registry() {
    auto n = registry_seatblocked.load();
    while (n > 0)
      if (registry_seatblocked.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
};

Valves& valves() {
  static Valves v;
  return v;
}

// The first line through a subscription, for a broker that pins no opener.
qel::Result<std::string, std::string> first_line_subscribed(std::string_view pipe, std::uint64_t stream_id,
                                                            std::uint64_t floor_seq) {
  auto c = connect_broker(pipe);
  if (!c) return std::unexpected(c.error().text);
  if (auto s = client::net_stream_subscribe(*c, stream_id, floor_seq); !s) return std::unexpected(s.error().text);
  std::string buf;
  for (;;) {
    // No deadline is given, so the wait ends only with a full line, an overlong one, the stream's
    // end or an error.
    auto in = c->await_reply(std::nullopt);
    if (!in) return std::unexpected(in.error().text);
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in)) return std::unexpected(e->message);
    if (auto* d = std::get_if<client::InboundStreamData>(&*in)) {
      if (d->event.stream_id != stream_id) continue;
      buf += d->data;
      if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
      // A first line longer than any opener the broker would pin is not a record.
      if (buf.size() > wire::kFirstRecordMax) return buf;
    } else if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in)) {
      // A stream that ends without a line feed gives what has arrived, which may be empty; the
      // caller's parse decides whether that is a record.
      if (eof->stream_id == stream_id) return buf;
    }
  }
}

void ignore_result(auto&&) {}

}  // namespace

qel::Result<std::string, std::string> first_line(std::string_view pipe, std::uint64_t stream_id,
                                                 std::uint64_t floor_seq) {
  std::optional<std::string> opener;
  {
    // The block closes this connection before the fallback below opens one of its own.
    auto c = connect_broker(pipe);
    if (!c) return std::unexpected(c.error().text);
    auto o = client::net_stream_opener(*c, stream_id);
    if (!o) {
      // Only the error for an unknown command falls through to the subscription, with `opener`
      // still empty; any other error is final for this call.
      if (o.error().text.find(wire::unknown_command_kind) == std::string::npos) return std::unexpected(o.error().text);
    } else if (!*o) {
      return std::unexpected("stream " + std::to_string(stream_id) + ": opener not pinned yet");
    } else {
      opener = std::move(**o);
    }
  }
  if (opener) return std::move(*opener);
  return first_line_subscribed(pipe, stream_id, floor_seq);
}

// Reads the one field that names an endpoint in a record of this kind. For WanMsg, {"target":"a"}
// gives "a", while an empty target, or one that is not a string, gives none.
std::optional<std::string> endpoint_of(std::uint8_t kind, const pj::JsonValue& first) {
  std::string_view field;
  switch (static_cast<wire::StreamKind>(kind)) {
    case wire::StreamKind::WanMsg: field = "target"; break;
    case wire::StreamKind::Attach: field = "endpoint_id"; break;
    case wire::StreamKind::Rest: field = "endpoint"; break;
    case wire::StreamKind::ShellLink: field = "owner"; break;
    default: return std::nullopt;
  }
  auto m = pj::member(first, field);
  if (!m) return std::nullopt;
  auto s = pj::string_of(*m);
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

ServeResult serve_stream(std::string_view pipe, const StreamRow& row, const std::shared_ptr<FeedContext>& feed,
                         const SeatFor& seat_for) {
  auto& v = valves();
  // Each exchange clears its flag as it reads it, so one call per process fails this way, before
  // the stream is touched.
  if (v.transient_once.exchange(false))
    return {Failed{"injected transient worker-start failure (test valve)"}, std::nullopt, kind_unclassified};
  if (v.seatblocked_once.exchange(false))
    return {Failed{"injected " + std::string(net::nethost::kSubscriberBusy) + " failure (test valve)"}, std::nullopt,
            kind_unclassified};

  auto line = first_line(pipe, row.stream_id, row.floor_seq);
  if (!line) {
    // A row that has gone has nothing left to serve, so it ends as Served; any other read error is
    // a Failed outcome.
    if (line.error().find(net::nethost::kNoSuchStream) != std::string::npos)
      return {Served{"terminal pre-serve: row already gone", true}, std::nullopt, kind_unclassified};
    return {Failed{line.error()}, std::nullopt, kind_unclassified};
  }
  auto first = pj::parse_value(*line);
  if (!first) return {Unknown{}, std::nullopt, kind_unclassified};

  auto kind = static_cast<std::uint8_t>(wire::classify_stream(*first));
  auto endpoint = endpoint_of(kind, *first);
  if (kind == kind_registry && v.take_registry())
    return {Failed{"injected " + std::string(net::nethost::kSubscriberBusy) + " failure (registry test valve)"}, endpoint,
            kind};
  const bool attach = static_cast<wire::StreamKind>(kind) == wire::StreamKind::Attach;
  // This comes before the seating below, so a finished attach never takes or waits for a seat.
  if (attach && row.finished) return {Served{"finished attach: terminal, retired unserved"}, endpoint, kind};

  // Seated before anything is read past the first record or answered. A refused web
  // seat is a final answer, not a strike; a stream refused a lane waits for one, unread.
  std::optional<Seat> seat;
  const bool fetch = kind == kind_web && seat_for && client::webproxy::is_fetch(*first);
  const bool laned = lane_of(kind) != Lane::Slot && seat_for;
  if (fetch || laned) seat = seat_for(kind, row.remote_id_hex);
  // The last field sets awaits_lane, which tells a stream waiting for a lane from one whose kind
  // is unknown; both carry the Unknown outcome.
  if (laned && !seat) return {Unknown{}, endpoint, kind, true};

  // Reads that may carry a deadline, so that a feed gives up a stream that stopped
  // coming; a web answer reads none past its request.
  auto c = connect_broker(pipe, kind != kind_web);
  if (!c) return {Failed{c.error().text}, endpoint, kind};
  WorkerOutcome outcome = Unknown{};
  if (fetch && !seat) {
    auto busy = client::webproxy::refuse_busy(*c, row.stream_id, row.remote_id_hex);
    outcome = busy ? WorkerOutcome{Served{"Busy"}} : WorkerOutcome{Failed{busy.error().text}};
  } else if (kind < handlers().size() && handlers()[kind]) {
    StreamCall call{*c, row, *first, endpoint, feed};
    outcome = handlers()[kind](call);
  }
  // Only a Served stream is retired; Failed and Unknown leave it in place. An attach is left out
  // even when Served. Neither this result nor that of the unsubscribe changes the outcome.
  if (std::holds_alternative<Served>(outcome) && !attach)
    ignore_result(client::net_stream_retire(*c, row.stream_id, true));
  ignore_result(client::net_stream_unsubscribe(*c, row.stream_id));
  return {std::move(outcome), std::move(endpoint), kind};
}

}  // namespace qel::brain::dispatch
