#include "daemon/nethost/net_requests.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "daemon/broker/op_ledger.hpp"
#include "daemon/nethost/pair_requests.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "platform/settings.hpp"
#include "proto/identity.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::daemon::nethost {

namespace msg = wire::msg;
using platform::IoError;

namespace {

// The longest a waiting connection is held before it is answered anyway.
constexpr std::uint64_t kStreamsWaitMaxMs = 60000;
// How long a waiting client may have gone before its wait sees it.
constexpr auto kHangupLook = std::chrono::milliseconds(250);
// The opened streams a connection keeps track of before it first looks which are still
// held; it looks again each time their count doubles.
constexpr std::size_t kOpenedKeptMax = 256;

IoError as_io(std::string text) { return platform::io_error(platform::IoKind::Other, std::move(text)); }

// Why an applied op's connection or stream is gone: what this broker saw become of it,
// else the broker restarted since (the journal outlives the host's records).
std::string gone_because(const std::optional<std::string>& ended) {
  return " (" + ended.value_or("broker restarted") + ")";
}

// Runs `action` once per (scope 0, minter, op id); true when it ran now.
qel::Result<bool, std::string> apply_net_once(Broker& b, std::optional<msg::Minter> minter, std::uint64_t op_id,
                                                Origin origin, const OpLedger::Action& action) {
  auto ledger = broker::op_ledger(b);
  if (!ledger) return std::unexpected(std::string("no operation ledger in this broker"));
  auto r = ledger->apply_once(OpKey{0, minter.value_or(msg::Minter::Legacy), op_id}, origin, action);
  if (!r) return std::unexpected(r.error().text);
  return *r;
}

void handle_status(Broker& b, const msg::NetStatusReq&, ConnState& cs) {
  msg::NetStatusReply r;
  if (auto h = host_of(b)) {
    r.enabled = true;
    r.node_id_hex = h->own_node_hex();
    r.addr = h->own_addr();
    r.conn_count = h->conn_count();
    auto [held, seats] = h->stream_counts();
    r.streams_held = held;
    r.stream_seats = seats;
  }
  broker::send(*cs.conn, wire::envelope_of(r));
}

void handle_dial(Broker& b, const msg::NetDialReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabledLong));
  auto addr = msg::read_node_address(req.addr);
  if (!addr) return broker::send_error(*cs.conn, "bad net-dial addr: " + addr.error().message);

  if (!req.op_id) {
    auto d = h->dial(*addr);
    if (!d) return broker::send_error(*cs.conn, d.error());
    auto remote = h->remote_addr(d->conn_id);
    return broker::send(*cs.conn, msg::net_dialed_event(d->conn_id, d->remote_id_hex, std::nullopt, true, std::move(remote)));
  }
  auto minter = req.minter.value_or(msg::Minter::Legacy);
  auto op = *req.op_id;
  auto ran = apply_net_once(b, req.minter, op, Origin::NetDial, [&]() -> qel::Result<void, IoError> {
    auto d = h->dial(*addr);
    if (!d) return std::unexpected(as_io(d.error()));
    h->record_dial_op(minter, op, d->conn_id);
    return {};
  });
  if (!ran) return broker::send_error(*cs.conn, "net-dial failed: " + ran.error());
  auto conn = h->conn_for_op(minter, op);
  if (!conn)
    return broker::send_error(*cs.conn, "net-dial op already applied but its connection is " +
                                            std::string(msg::kNoLongerHeld) +
                                            gone_because(h->conn_op_ended(minter, op)) + "; retry with a fresh op_id");
  auto remote_id = h->remote_id_hex(*conn);
  if (!remote_id) return broker::send_error(*cs.conn, "dialed connection missing from the conn table");
  broker::send(*cs.conn, msg::net_dialed_event(*conn, *remote_id, op, *ran, h->remote_addr(*conn)));
}

void handle_dial_submit(Broker& b, const msg::NetDialReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabledLong));
  auto addr = msg::read_node_address(req.addr);
  if (!addr) {
    if (addr.error().bad_id) return broker::send_error(*cs.conn, "bad net-dial-submit addr id: " + addr.error().message);
    return broker::send_error(*cs.conn, "bad net-dial-submit addr: " + addr.error().message);
  }
  auto key = proto::identity::public_key_from_bytes(addr->id);
  if (!key) return broker::send_error(*cs.conn, "bad net-dial-submit addr id: invalid public key");
  h->submit_dial(*addr, proto::identity::to_hex(addr->id));
  broker::send(*cs.conn, wire::envelope_of(msg::NetDialSubmitted{}));
}

void handle_dial_loopback(Broker& b, const msg::NetDialLoopbackReq&, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabledLong));
  auto d = h->dial_loopback();
  broker::send(*cs.conn, msg::net_dialed_event(d.conn_id, h->own_node_hex(), std::nullopt, true, {}));
}

void handle_stream_open(Broker& b, const msg::NetStreamOpenReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  msg::NetStreamOpened reply{0, req.conn_id, req.op_id, true, true};
  if (!req.op_id) {
    auto s = req.urgent ? h->open_urgent_stream(req.conn_id, req.lifetime) : h->open_stream(req.conn_id, req.lifetime);
    if (!s) return broker::send_error(*cs.conn, s.error());
    reply.stream_id = *s;
  } else {
    auto minter = req.minter.value_or(msg::Minter::Legacy);
    auto op = *req.op_id;
    auto ran = apply_net_once(b, req.minter, op, Origin::NetSend, [&]() -> qel::Result<void, IoError> {
      auto s =
          req.urgent ? h->open_urgent_stream(req.conn_id, req.lifetime) : h->open_stream(req.conn_id, req.lifetime);
      if (!s) return std::unexpected(as_io(s.error()));
      h->record_open_op(minter, op, *s);
      return {};
    });
    if (!ran) return broker::send_error(*cs.conn, "net-stream-open failed: " + ran.error());
    auto stream = h->stream_for_op(minter, op);
    if (!stream)
      return broker::send_error(*cs.conn, "stream-open op already applied but its stream is " +
                                              std::string(msg::kNoLongerHeld) +
                                              gone_because(h->stream_op_ended(minter, op)) +
                                              "; retry with a fresh op_id");
    reply.stream_id = *stream;
    reply.applied_now = *ran;
  }
  broker::send(*cs.conn, wire::envelope_of(reply));
  auto& mine = req.lifetime == msg::StreamLifetime::ConnectionBound ? cs.conn_bound_streams : cs.opened_streams;
  if (std::find(mine.begin(), mine.end(), reply.stream_id) != mine.end()) return;
  // A connection that opens streams for ever and leaves their retiring to others keeps
  // only those still held.
  if (&mine == &cs.opened_streams && mine.size() >= kOpenedKeptMax && std::has_single_bit(mine.size()))
    std::erase_if(mine, [&](std::uint64_t id) { return !h->holds_stream(id); });
  mine.push_back(reply.stream_id);
}

// What a sender that asked for progress is told while its write goes on: how much the
// peer has taken, at most once a second, so that its wait counts only time in which
// nothing moved; and at once when all of it went out, so that a sender that loses this
// daemon before that knows the peer keeps nothing of it. A sender gone before it was told
// that takes the write for cut, so the write is cut (false back).
std::function<bool(std::uint64_t, bool)> progress_teller(const msg::NetStreamSendReq& req, ConnState& cs) {
  if (!req.progress) return {};
  return [conn = cs.conn, stream = req.stream_id, told = std::chrono::steady_clock::time_point{}](
             std::uint64_t taken, bool whole) mutable {
    if (conn->hung_up()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!whole && now - told < std::chrono::seconds(1)) return true;
    told = now;
    return conn->write(wire::envelope_of(msg::NetStreamTaken{stream, taken, whole})).has_value();
  };
}

void handle_stream_send(Broker& b, const msg::NetStreamSendReq& req, ConnState& cs) {
  auto data = req.data_b64.decode();
  if (!data) return broker::send_error(*cs.conn, "bad net-stream-send base64: " + data.error());
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  const auto taken = progress_teller(req, cs);
  if (!req.op_id) {
    // Op-less writes are not answered on success: the client does not wait for them.
    if (auto r = h->send_on_stream_watched(req.stream_id, *data, req.finish, taken); !r)
      broker::send_error(*cs.conn, r.error());
    return;
  }
  auto ran = apply_net_once(b, req.minter, *req.op_id, Origin::NetSend, [&]() -> qel::Result<void, IoError> {
    if (auto r = h->send_on_stream_watched(req.stream_id, *data, req.finish, taken); !r)
      return std::unexpected(as_io(r.error()));
    return {};
  });
  if (!ran) return broker::send_error(*cs.conn, "net-stream-send failed: " + ran.error());
  broker::send(*cs.conn, wire::envelope_of(msg::NetSent{req.stream_id, *req.op_id, *ran}));
}

void handle_stream_opener(Broker& b, const msg::NetStreamOpenerReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  auto opener = h->stream_opener(req.stream_id);
  if (!opener) return broker::send_error(*cs.conn, opener.error());
  msg::NetStreamOpenerReply reply{req.stream_id, std::nullopt, std::nullopt};
  if (*opener) reply.opener_b64 = wire::B64::of(**opener);
  if (auto q = h->stream_conn_quiet(req.stream_id)) reply.conn_quiet_ms = static_cast<std::uint64_t>(q->count());
  broker::send(*cs.conn, wire::envelope_of(reply));
}

void handle_stream_retire(Broker& b, const msg::NetStreamRetireReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  bool removed = req.terminal ? h->retire_stream_terminal(req.stream_id) : h->retire_stream(req.stream_id);
  std::erase(cs.opened_streams, req.stream_id);
  broker::send(*cs.conn, wire::envelope_of(msg::NetStreamRetired{req.stream_id, removed}));
}

void handle_streams(Broker& b, const msg::NetStreamsReq&, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  broker::send(*cs.conn, wire::envelope_of(msg::NetStreamsReply{h->list_streams()}));
}

// Holds this connection's thread until a peer's stream brings bytes, within a bound.
// The wait goes in short slices with a look at the client between them, so a waiter
// that hangs up gives its thread and socket back as it goes, not when its wait runs out.
void handle_streams_wait(Broker& b, const msg::NetStreamsWaitReq& req, ConnState& cs) {
  using Clock = std::chrono::steady_clock;
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  const auto until = Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(req.wait_ms, kStreamsWaitMaxMs));
  std::optional<std::uint64_t> count;
  for (;;) {
    const auto slice_end = std::min(until, Clock::now() + kHangupLook);
    count = h->wait_stream_arrival(req.after, std::chrono::ceil<std::chrono::milliseconds>(slice_end - Clock::now()));
    // Back before its slice ran out with nothing new: the host is stopping.
    if (!count || *count > req.after || Clock::now() >= until || Clock::now() < slice_end) break;
    if (cs.conn->hung_up()) return;  // nobody left to answer; the read that follows ends the connection
  }
  if (!count)
    return broker::send_error(*cs.conn,
                              std::string(wire::unknown_command_kind) + " " + std::string(msg::NetStreamsWaitReq::kind));
  broker::send(*cs.conn, wire::envelope_of(msg::NetStreamsArrival{*count}));
}

void handle_stream_subscribe(Broker& b, const msg::NetStreamSubscribeReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  if (auto r = h->attach_stream_subscriber(req.stream_id, cs.conn, req.from_seq); !r)
    return broker::send_error(*cs.conn, r.error());
  cs.stream_subscriptions.push_back(req.stream_id);
}

void handle_stream_unsubscribe(Broker& b, const msg::NetStreamUnsubscribeReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  bool removed = h->release_stream_subscriber(req.stream_id, *cs.conn);
  broker::send(*cs.conn, wire::envelope_of(msg::NetStreamUnsubscribed{req.stream_id, removed}));
  std::erase(cs.stream_subscriptions, req.stream_id);
}

void handle_presence_subscribe(Broker& b, const msg::NetPresenceSubscribeReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabled));
  if (auto r = h->attach_presence_subscriber(cs.conn, req.from_seq); !r) return broker::send_error(*cs.conn, r.error());
  cs.presence_subscribed = true;
}

// Lets tests play a daemon that predates the opener lookup.
bool opener_withheld() {
  return platform::settings::on(platform::settings::Key::TestStreamOpenerUnsupported);
}

}  // namespace

void release_net_on_close(Broker& b, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return;
  for (auto id : cs.stream_subscriptions) h->release_subscriber_on_exit(id, *cs.conn);
  for (auto id : cs.conn_bound_streams) {
    (void)h->send_on_stream(id, {}, true);
    (void)h->retire_stream_terminal(id);
    conn::log_line("STREAM_CONNBOUND_RETIRE:" + std::to_string(id) + ": opener conn exited — FIN + terminal retire");
  }
  // A durable stream outlives its opener's connection only once it sent its end (a retry
  // under the same op id reads its answer); one its opener left unfinished would hold the
  // peer's lane and its stream credit for good.
  for (auto id : cs.opened_streams)
    if (h->reset_unfinished_stream(id))
      conn::log_line("STREAM_OPENER_GONE:" + std::to_string(id) +
                     ": opener conn exited before finishing it — reset on the wire + terminal retire");
  if (cs.presence_subscribed) h->release_presence_subscriber(*cs.conn);
}

void register_net_handlers(Broker& b, std::shared_ptr<NetHost> host) {
  b.component<NetComponent>().host = std::move(host);
  b.on<msg::NetStatusReq>(handle_status);
  b.on<msg::NetDialReq>(handle_dial);
  b.on<msg::NetDialSubmitReq>(handle_dial_submit);
  b.on<msg::NetDialLoopbackReq>(handle_dial_loopback);
  b.on<msg::NetStreamOpenReq>(handle_stream_open);
  b.on<msg::NetStreamSendReq>(handle_stream_send);
  b.on<msg::NetStreamOpenerReq>(handle_stream_opener, {.withheld = opener_withheld});
  b.on<msg::NetStreamRetireReq>(handle_stream_retire);
  b.on<msg::NetStreamsReq>(handle_streams);
  b.on<msg::NetStreamsWaitReq>(handle_streams_wait);
  b.on<msg::NetStreamSubscribeReq>(handle_stream_subscribe);
  b.on<msg::NetStreamUnsubscribeReq>(handle_stream_unsubscribe);
  b.on<msg::NetPresenceSubscribeReq>(handle_presence_subscribe);
  register_pair_handlers(b);
  b.on_tail(release_net_on_close);
}

}  // namespace qel::daemon::nethost
