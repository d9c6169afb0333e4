#include "client/brain_requests.hpp"

#include <functional>
#include <limits>

#include "net/host/errors.hpp"
#include "proto/oneline.hpp"
#include "store/access/recent_outbound.hpp"
#include "wire/mesh/mesh_records.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client {

using platform::IoKind;
using platform::io_error;
using namespace wire::msg;

namespace {

IoError other(std::string text) { return io_error(IoKind::Other, std::move(text)); }

using ErrorWrap = std::function<std::string(const std::string&)>;

// The await shape: `pick` returns a result to end the wait, or none to discard.
template <class R, class Pick>
BrainResult<R> await_case(BrokerClient& b, Pick&& pick, const ErrorWrap& wrap = {}) {
  auto deadline = b.op_deadline();
  for (;;) {
    auto in = b.await_reply(deadline);
    if (!in) return std::unexpected(in.error());
    if (auto* e = std::get_if<ErrorEvent>(&*in)) return std::unexpected(other(wrap ? wrap(e->message) : e->message));
    std::optional<BrainResult<R>> r = pick(*in);
    if (r) return std::move(*r);
  }
}

template <class T>
std::optional<BrainResult<T>> take(BrokerInbound& in) {
  if (auto* v = std::get_if<T>(&in)) return BrainResult<T>(std::move(*v));
  return std::nullopt;
}

// The await-other shape: ends at the undecoded reply of exactly `T`'s kind.
template <class T>
BrainResult<T> await_other(BrokerClient& b) {
  return await_case<T>(b, [&](BrokerInbound& in) -> std::optional<BrainResult<T>> {
    auto* o = std::get_if<InboundOther>(&in);
    if (!o || o->kind != T::kind) return std::nullopt;
    auto r = wire::read_msg<T>(o->payload);
    if (!r) return BrainResult<T>(std::unexpected(io_error(IoKind::InvalidData, r.error().text())));
    return BrainResult<T>(std::move(*r));
  });
}

// The raw shape: frames read undecoded; an error reply ends with none.
template <class T>
BrainResult<std::optional<T>> raw_wait(BrokerClient& b, std::optional<Instant> deadline) {
  for (;;) {
    auto f = b.read_frame(deadline);
    if (!f) return std::unexpected(f.error());
    if (wire::is<T>(*f)) {
      auto r = wire::read_msg<T>(f->payload);
      if (!r) return std::unexpected(io_error(IoKind::InvalidData, r.error().text()));
      return std::optional<T>(std::move(*r));
    }
    if (wire::is<ErrorEvent>(*f)) return std::optional<T>{};
  }
}

std::string predates(std::string_view what, std::string_view verb, const std::string& message) {
  return "this node's daemon does not know how to " + std::string(what) + " (" + message + ") — it predates the " +
         std::string(verb) +
         " verb. Restart the daemon onto the current build: `qel node stop`, then `qel node start` (an operator stop "
         "is lifted only by an explicit start).";
}

BrainResult<void> no_active_session() { return std::unexpected(io_error(IoKind::NotFound, "no active session")); }

}  // namespace

// ---- sessions ----

BrainResult<SessionsReply> list_sessions(BrokerClient& b) {
  if (auto r = b.request(SessionsReq{}); !r) return std::unexpected(r.error());
  return await_case<SessionsReply>(b, [](BrokerInbound& in) { return take<SessionsReply>(in); });
}

BrainResult<std::vector<std::uint64_t>> adopt_sessions(BrokerClient& b) {
  auto r = list_sessions(b);
  if (!r) return std::unexpected(r.error());
  std::vector<std::uint64_t> ids;
  for (const auto& s : r->sessions) {
    b.output_next_by_session.insert_or_assign(s.session_id, s.resume_seq);
    ids.push_back(s.session_id);
  }
  return ids;
}

BrainResult<Spawned> spawn_session(BrokerClient& b, const SpawnReq& req) {
  if (auto r = b.request(req); !r) return std::unexpected(r.error());
  auto r = await_case<Spawned>(b, [](BrokerInbound& in) { return take<Spawned>(in); });
  if (r) b.active_session = r->session_id;
  return r;
}

BrainResult<SpawnFreshResult> spawn_fresh(BrokerClient& b, const SpawnReq& req) {
  if (auto r = b.request(SpawnFreshReq{req}); !r) return std::unexpected(r.error());
  auto r = await_case<SpawnFreshResult>(b, [](BrokerInbound& in) -> std::optional<BrainResult<SpawnFreshResult>> {
    if (auto* s = std::get_if<Spawned>(&in)) return BrainResult<SpawnFreshResult>(SpawnFreshResult(*s));
    if (auto* c = std::get_if<SpawnConflict>(&in))
      return BrainResult<SpawnFreshResult>(SpawnFreshResult(SpawnFreshConflict{c->session_id}));
    return std::nullopt;
  });
  if (r)
    if (auto* s = std::get_if<Spawned>(&*r)) b.active_session = s->session_id;
  return r;
}

BrainResult<void> send_input(BrokerClient& b, std::string_view data, std::uint64_t op_id, std::optional<Minter> minter,
                             bool ack) {
  if (!b.active_session) return no_active_session();
  return b.request(InputReq{*b.active_session, wire::B64::of(data), op_id, minter, ack});
}

BrainResult<void> resize(BrokerClient& b, std::uint16_t rows, std::uint16_t cols) {
  if (!b.active_session) return no_active_session();
  return b.request(ResizeReq{*b.active_session, rows, cols});
}

BrainResult<void> teardown_session(BrokerClient& b, std::optional<std::uint64_t> session_id, std::string endpoint) {
  return b.request(TeardownReq{session_id, std::move(endpoint)});
}

BrainResult<void> subscribe(BrokerClient& b, std::uint64_t session_id, std::uint64_t from_seq, AttachIntent intent,
                            std::uint64_t gen, std::optional<std::string> by, std::optional<std::string> code,
                            bool seal_ceremony) {
  if (!b.output_next_by_session.empty()) b.output_next_by_session.insert_or_assign(session_id, from_seq);
  return b.request(SubscribeReq{session_id, from_seq, intent, std::move(by), gen, std::move(code), seal_ceremony});
}

BrainResult<void> attach(BrokerClient& b, std::uint64_t session_id, std::uint64_t from_seq, AttachIntent intent,
                         std::uint64_t gen, std::optional<std::string> by, std::optional<std::string> code,
                         bool seal_ceremony) {
  b.active_session = session_id;
  b.output_next = from_seq;
  b.output_first_pending = from_seq == 0;
  return subscribe(b, session_id, from_seq, intent, gen, std::move(by), std::move(code), seal_ceremony);
}

BrainResult<void> attach_control(BrokerClient& b, std::uint64_t session_id, std::uint64_t from_seq) {
  return attach(b, session_id, from_seq, AttachIntent::Control, 0, std::nullopt, std::nullopt, false);
}

BrainResult<void> watch_from(BrokerClient& b, std::uint64_t session_id, std::uint64_t from_seq,
                             std::optional<std::string> by) {
  b.active_session = session_id;
  b.output_next = from_seq;
  auto r = subscribe(b, session_id, from_seq, AttachIntent::Viewer, 0, std::move(by), std::nullopt, false);
  if (r) b.output_next_by_session.insert_or_assign(session_id, from_seq);
  return r;
}

BrainResult<void> watch_live(BrokerClient& b, std::uint64_t session_id, std::optional<std::string> by) {
  b.active_session = session_id;
  auto r = subscribe(b, session_id, std::numeric_limits<std::uint64_t>::max(), AttachIntent::Viewer, 0,
                     std::move(by), std::nullopt, false);
  if (r) {
    b.output_next_by_session.insert_or_assign(session_id, 0);
    b.output_next = 0;
  }
  return r;
}

BrainResult<void> unsubscribe(BrokerClient& b, std::uint64_t session_id, std::uint64_t gen) {
  return b.request(UnsubscribeReq{session_id, gen});
}

BrainResult<EndpointInputResult> endpoint_input(BrokerClient& b, std::string endpoint, std::string_view data, bool native) {
  if (auto r = b.request(EndpointInputReq{std::move(endpoint), wire::B64::of(data), native}); !r)
    return std::unexpected(r.error());
  auto r = await_other<EndpointInjected>(b);
  if (!r) return std::unexpected(r.error());
  return EndpointInputResult{r->delivered, r->spool_deferred};
}

// ---- network ----

BrainResult<NetStatusReply> net_status(BrokerClient& b) {
  if (auto r = b.request(NetStatusReq{}); !r) return std::unexpected(r.error());
  return await_case<NetStatusReply>(b, [](BrokerInbound& in) { return take<NetStatusReply>(in); });
}

BrainResult<NetStreamsReply> net_streams(BrokerClient& b) {
  if (auto r = b.request(NetStreamsReq{}); !r) return std::unexpected(r.error());
  return await_case<NetStreamsReply>(b, [](BrokerInbound& in) { return take<NetStreamsReply>(in); });
}

BrainResult<std::uint64_t> net_streams_wait(BrokerClient& b, std::uint64_t after, std::chrono::milliseconds wait) {
  NetStreamsWaitReq req{after, static_cast<std::uint64_t>(std::max<std::int64_t>(0, wait.count()))};
  if (auto r = b.request(req); !r) return std::unexpected(r.error());
  auto got = await_other<NetStreamsArrival>(b);
  if (!got) return std::unexpected(got.error());
  return got->arrivals;
}

BrainResult<NetDialed> net_dial(BrokerClient& b, proto::json::JsonValue addr, std::uint64_t op_id,
                                std::optional<Minter> minter) {
  NetDialReq req{std::move(addr), minter ? std::optional<std::uint64_t>(op_id) : std::nullopt, minter};
  if (auto r = b.request(req); !r) return std::unexpected(r.error());
  return await_case<NetDialed>(b, [](BrokerInbound& in) { return take<NetDialed>(in); });
}

BrainResult<void> net_dial_submit(BrokerClient& b, proto::json::JsonValue addr) {
  if (auto r = b.request(NetDialSubmitReq{{std::move(addr), std::nullopt, std::nullopt}}); !r)
    return std::unexpected(r.error());
  return await_case<void>(b, [](BrokerInbound& in) -> std::optional<BrainResult<void>> {
    if (std::holds_alternative<InboundNetDialSubmitted>(in)) return BrainResult<void>{};
    return std::nullopt;
  });
}

BrainResult<NetDialed> net_dial_loopback(BrokerClient& b) {
  if (auto r = b.request(NetDialLoopbackReq{}); !r) return std::unexpected(r.error());
  return await_case<NetDialed>(b, [](BrokerInbound& in) { return take<NetDialed>(in); });
}

BrainResult<NetStreamOpened> net_stream_open(BrokerClient& b, std::uint64_t conn_id, std::uint64_t op_id,
                                             std::optional<Minter> minter, StreamLifetime lifetime, bool urgent) {
  NetStreamOpenReq req{conn_id, minter ? std::optional<std::uint64_t>(op_id) : std::nullopt, minter, lifetime, urgent};
  if (auto r = b.request(req); !r) return std::unexpected(r.error());
  return await_case<NetStreamOpened>(b, [](BrokerInbound& in) { return take<NetStreamOpened>(in); });
}

BrainResult<std::optional<NetSent>> net_stream_send(BrokerClient& b, std::uint64_t stream_id, std::string_view data,
                                                     std::uint64_t op_id, std::optional<Minter> minter, bool finish) {
  NetStreamSendReq req{stream_id, wire::B64::of(data), minter ? std::optional<std::uint64_t>(op_id) : std::nullopt,
                       minter, finish};
  if (auto r = b.request(req); !r) return std::unexpected(r.error());
  if (!minter) return std::optional<NetSent>{};
  return await_case<std::optional<NetSent>>(b,
                                            [&](BrokerInbound& in) -> std::optional<BrainResult<std::optional<NetSent>>> {
                                              auto* s = std::get_if<NetSent>(&in);
                                              if (!s || s->op_id != op_id) return std::nullopt;
                                              return BrainResult<std::optional<NetSent>>(std::optional<NetSent>(*s));
                                            });
}

BrainResult<void> net_stream_send_whole(BrokerClient& b, std::uint64_t stream_id, std::string_view data,
                                        bool tells_whole) {
  NetStreamSendReq req{stream_id, wire::B64::of(data), std::nullopt, std::nullopt, true, true};
  // One connection's requests are answered in order, so the status answer comes once the
  // write is done, from a broker of any build; a refusal of the write comes before it.
  if (auto r = b.requests(req, NetStatusReq{}); !r) return std::unexpected(r.error());
  // The broker tells of progress at most once a second and gives up on a write after its
  // own bound without progress: waiting a little past that, its word on why comes first.
  auto bound = [&] {
    auto d = b.capped_deadline();
    if (d) *d += kBrokerWriteGrace;
    return d;
  };
  auto deadline = bound();
  std::optional<IoError> refused;
  bool whole = false;
  for (;;) {
    auto in = b.await_reply(deadline);
    if (!in) {
      if (refused) return std::unexpected(*refused);
      if (in.error().kind != IoKind::TimedOut) {
        // The broker went before all of it went out, and its connections with it: the
        // peer keeps nothing of a stream that ends before its end. One that never tells
        // it leaves unknown how far the write went.
        auto e = in.error();
        if (!whole && tells_whole)
          e.text += "; the broker went away before all of the record went out, so it was " +
                    std::string(net::nethost::kCutBeforeEnd) + " and the peer keeps nothing of it";
        else if (!whole)
          e.text += "; the broker went away without telling whether all of the record went out (an older "
                    "daemon does not tell it), so the peer may hold it whole";
        return std::unexpected(std::move(e));
      }
      return std::unexpected(io_error(IoKind::TimedOut, std::string(kReadDeadline) +
                                                            " elapsed: the broker told of no progress writing the "
                                                            "record within its bound"));
    }
    if (auto* e = std::get_if<ErrorEvent>(&*in)) {
      if (!refused) refused = other(e->message);
      continue;
    }
    if (std::holds_alternative<NetStatusReply>(*in)) {
      if (refused) return std::unexpected(*refused);
      return {};
    }
    // Each word that the peer took more moves the bound on.
    if (auto* o = std::get_if<InboundOther>(&*in); o && o->kind == NetStreamTaken::kind) {
      deadline = bound();
      if (auto t = wire::read_msg<NetStreamTaken>(o->payload); t && t->whole) whole = true;
    }
  }
}

BrainResult<void> net_stream_subscribe(BrokerClient& b, std::uint64_t stream_id, std::uint64_t from_seq) {
  b.stream_next.insert_or_assign(stream_id, from_seq);
  return b.request(NetStreamSubscribeReq{stream_id, from_seq});
}

BrainResult<bool> net_stream_unsubscribe(BrokerClient& b, std::uint64_t stream_id) {
  b.stream_next.erase(stream_id);
  if (auto r = b.request(NetStreamUnsubscribeReq{stream_id}); !r)
    return std::unexpected(r.error());
  auto r = await_other<NetStreamUnsubscribed>(b);
  if (!r) return std::unexpected(r.error());
  return r->removed;
}

BrainResult<bool> net_stream_retire(BrokerClient& b, std::uint64_t stream_id, bool terminal) {
  if (auto r = b.request(NetStreamRetireReq{stream_id, terminal}); !r)
    return std::unexpected(r.error());
  auto r = await_other<NetStreamRetired>(b);
  if (!r) return std::unexpected(r.error());
  return r->removed;
}

BrainResult<std::optional<std::string>> net_stream_opener(BrokerClient& b, std::uint64_t stream_id) {
  if (auto r = b.request(NetStreamOpenerReq{stream_id}); !r) return std::unexpected(r.error());
  auto r = await_other<NetStreamOpenerReply>(b);
  if (!r) return std::unexpected(r.error());
  if (!r->opener_b64) return std::optional<std::string>{};
  auto bytes = r->opener_b64->decode();
  if (!bytes) return std::unexpected(io_error(IoKind::InvalidData, bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

BrainResult<std::optional<std::chrono::milliseconds>> net_stream_conn_quiet(BrokerClient& b, std::uint64_t stream_id) {
  if (auto r = b.request(NetStreamOpenerReq{stream_id}); !r) return std::unexpected(r.error());
  auto r = await_other<NetStreamOpenerReply>(b);
  if (!r) return std::unexpected(r.error());
  if (!r->conn_quiet_ms) return std::optional<std::chrono::milliseconds>{};
  return std::optional(std::chrono::milliseconds(*r->conn_quiet_ms));
}

BrainResult<PairJoinReply> pair_join(BrokerClient& b, std::string subnet, std::string code,
                                     std::optional<proto::json::JsonValue> responder_addr) {
  if (auto r = b.request(PairJoinReq{std::move(subnet), std::move(code), std::move(responder_addr)}); !r)
    return std::unexpected(r.error());
  return await_case<PairJoinReply>(b, [](BrokerInbound& in) { return take<PairJoinReply>(in); });
}

BrainResult<PairMeetResult> pair_meet(BrokerClient& b, std::string subnet, bool verbose) {
  if (auto r = b.request(PairMeetReq{std::move(subnet), verbose}); !r) return std::unexpected(r.error());
  return await_case<PairMeetResult>(b, [](BrokerInbound& in) -> std::optional<BrainResult<PairMeetResult>> {
    if (auto* m = std::get_if<MetMember>(&in)) return BrainResult<PairMeetResult>(PairMeetResult(*m));
    if (auto* j = std::get_if<PairJoinReply>(&in)) return BrainResult<PairMeetResult>(PairMeetResult(*j));
    return std::nullopt;
  });
}

BrainResult<PairJoinReply> pair_code_submit(BrokerClient& b, std::uint64_t session_id, std::string code) {
  if (auto r = b.request(PairCodeSubmit{session_id, std::move(code)}); !r)
    return std::unexpected(r.error());
  return await_case<PairJoinReply>(b, [](BrokerInbound& in) { return take<PairJoinReply>(in); });
}

// ---- seal, bring-up, node ----

BrainResult<SealCeremonyReply> seal_ceremony(BrokerClient& b, std::string endpoint, std::string subnet,
                                             std::string_view content, std::optional<std::string> destination) {
  SealCeremonyReq req{std::move(endpoint), std::move(subnet), wire::B64::of(content), std::move(destination)};
  if (auto r = b.request(req); !r) return std::unexpected(r.error());
  return await_case<SealCeremonyReply>(
      b, [](BrokerInbound& in) { return take<SealCeremonyReply>(in); },
      [](const std::string& m) { return predates("run a seal ceremony", "ceremony", m); });
}

BrainResult<void> seal_ceremony_code(BrokerClient& b, std::uint64_t ceremony_id, std::optional<std::string> code,
                                     std::optional<std::string> signature_hex,
                                     std::optional<std::pair<std::string, std::string>> enroll) {
  SealCeremonyCodeReq req{ceremony_id, std::move(code), std::move(signature_hex),
                          enroll ? std::optional<std::string>(enroll->first) : std::nullopt,
                          enroll ? std::optional<std::string>(enroll->second) : std::nullopt};
  return b.request(req);
}

BrainResult<SealCeremonyReply> seal_enroll(BrokerClient& b, std::string endpoint, std::string subnet, std::string pubkey_hex,
                                           std::string backend_kind) {
  SealEnrollReq req{std::move(endpoint), std::move(subnet), std::move(pubkey_hex), std::move(backend_kind)};
  if (auto r = b.request(req); !r) return std::unexpected(r.error());
  return await_case<SealCeremonyReply>(
      b, [](BrokerInbound& in) { return take<SealCeremonyReply>(in); },
      [](const std::string& m) { return predates("enroll an authenticator", "enrollment", m); });
}

BrainResult<BroughtUpReply> bring_up(BrokerClient& b, std::string endpoint, std::optional<std::string> code) {
  if (auto r = b.request(BringUpReq{std::move(endpoint), std::move(code)}); !r)
    return std::unexpected(r.error());
  return await_case<BroughtUpReply>(
      b, [](BrokerInbound& in) { return take<BroughtUpReply>(in); },
      [](const std::string& m) { return predates("bring the engine room up", "bring-up", m); });
}

BrainResult<bool> request_brain_restart(BrokerClient& b) {
  if (auto r = b.request(BrainRestartReq{}); !r) return std::unexpected(r.error());
  auto r = await_other<BrainRestarted>(b);
  if (!r) return std::unexpected(r.error());
  return r->honored;
}

BrainResult<std::optional<StallEvictsReply>> stall_evicts(BrokerClient& b) {
  if (auto r = b.request(StallEvictsReq{}); !r) return std::unexpected(r.error());
  return raw_wait<StallEvictsReply>(b, b.op_deadline());
}

BrainResult<std::optional<BrokerImageReply>> read_broker_image_reply(BrokerClient& b, std::optional<Instant> deadline) {
  return raw_wait<BrokerImageReply>(b, deadline);
}

BrainResult<std::optional<BrokerImageReply>> broker_image(BrokerClient& b) { return broker_image_within(b, b.op_deadline()); }

BrainResult<std::optional<BrokerImageReply>> broker_image_within(BrokerClient& b, std::optional<Instant> deadline) {
  // Refused before sending: a request whose read is refused would leave its answer
  // queued, to be taken as the answer to a later request.
  if (deadline && !b.reads_bounded()) {
    auto refused = b.read_frame(deadline);
    return std::unexpected(refused ? io_error(IoKind::Unsupported, "deadline refused") : refused.error());
  }
  if (auto r = b.request(BrokerImageReq{}); !r) return std::unexpected(r.error());
  return read_broker_image_reply(b, deadline);
}

BrainResult<std::optional<std::string>> coordinator_image(BrokerClient& b) {
  if (auto r = b.request(CoordinatorImageReq{}); !r) return std::unexpected(r.error());
  auto r = raw_wait<CoordinatorImageReply>(b, b.op_deadline());
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<std::string>{};
  return (*r)->version;
}

BrainResult<bool> announce_coordinator_image(BrokerClient& b, std::string version, std::uint64_t generation) {
  if (auto r = b.request(CoordinatorImageAnnounce{std::move(version), generation}); !r)
    return std::unexpected(r.error());
  auto r = raw_wait<CoordinatorImageAnnounceReply>(b, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return *r ? (*r)->accepted : false;
}

BrainResult<void> adapter_apply(BrokerClient& b, std::string adapter, std::string staging_dir, std::string install_dir) {
  if (auto r = b.request(AdapterApplyReq{std::move(adapter), std::move(staging_dir), std::move(install_dir)});
      !r)
    return std::unexpected(r.error());
  for (;;) {
    auto f = b.read_frame(std::nullopt);
    if (!f) return std::unexpected(f.error());
    if (wire::is<AppliedEvent>(*f)) return {};
    if (wire::is<ErrorEvent>(*f)) {
      auto e = wire::read_msg<ErrorEvent>(f->payload);
      return std::unexpected(other(e ? e->message : std::string("adapter apply failed")));
    }
  }
}

namespace webproxy {

BrainResult<void> send_web_chunk(BrokerClient& b, std::uint64_t stream_id, std::string_view bytes) {
  auto line = wire::write_web_record(wire::WebRecord{wire::web::WebChunk{wire::B64::of(bytes)}}) + "\n";
  auto r = net_stream_send(b, stream_id, line, 0, std::nullopt, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace webproxy

// ---- readers ----

namespace brain {

WanOutcome read_wan_outcome(std::string_view o) {
  if (o == "delivered") return WanOutcome::Delivered;
  if (o == "spooled") return WanOutcome::Spooled;
  if (o == "duplicate") return WanOutcome::Duplicate;
  if (o == "refused") return WanOutcome::Refused;
  if (o == "no_perch") return WanOutcome::NoPerch;
  return WanOutcome::Unknown;
}

void note_outbound_delivery(WanOutcome outcome, std::string_view sender_endpoint, std::string_view target_node,
                            std::uint64_t now_ms) {
  bool counts = outcome == WanOutcome::Delivered || outcome == WanOutcome::Spooled || outcome == WanOutcome::Duplicate;
  if (!counts || sender_endpoint.empty()) return;
  store::access::record_recent_outbound(sender_endpoint, target_node, now_ms);
}

KnockOutcome read_knock_outcome(std::string_view o) {
  if (o == "queued") return {KnockOutcome::Kind::Queued, {}};
  if (o == "rate_limited") return {KnockOutcome::Kind::RateLimited, {}};
  if (o == "degraded") return {KnockOutcome::Kind::Degraded, {}};
  return {KnockOutcome::Kind::Other, std::string(o)};
}

AnswerOutcome read_answer_outcome(std::string_view o) {
  if (o == "applied") return AnswerOutcome::Applied;
  if (o == "ignored") return AnswerOutcome::Ignored;
  return AnswerOutcome::Other;
}

std::uint64_t ms_until(Instant when) {
  auto now = std::chrono::steady_clock::now();
  if (when <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count());
}

void log_serve_for_declined(std::string_view target, std::string_view reason) {
  proto::oneline::emit("HELPER_SERVE_FOR: target=" + std::string(target) + " outcome=declined reason=" +
                       std::string(reason));
}

}  // namespace brain

namespace broker {

bool is_lock_lost(std::string_view text) { return text.find(wire::msg::kNoLongerHeld) != std::string_view::npos; }
bool is_lock_lost(const IoError& e) { return is_lock_lost(e.text); }

}  // namespace broker

}  // namespace qel::client
