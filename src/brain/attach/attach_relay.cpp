#include "brain/attach/attach_relay.hpp"

#include <chrono>
#include <thread>

#include "brain/attach/stream_sender.hpp"
#include "client/brain_requests.hpp"
#include "client/rest/rest.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/access/gate.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::brain::attach {

namespace msg = wire::msg;
using client::BrokerClient;
using platform::IoError;
using platform::IoKind;
using AK = AttachEnd::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueuedInputMax = 1 << 20;

std::string AttachEnd::debug() const {
  switch (kind) {
    case AK::Exited: return std::string("Exited(") + (code ? "Some(" + std::to_string(*code) + ")" : "None") + ")";
    case AK::Refused: return "Refused";
    case AK::Detached: return "Detached";
    case AK::Displaced: return "Displaced";
  }
  return "Detached";
}

std::vector<msg::AttachClientPolicy> attach_client_policies() { return wire::version::attach_client_policies(); }

std::optional<std::uint64_t> session_for_endpoint(BrokerClient& b, std::string_view endpoint) {
  auto l = client::list_sessions(b);
  if (!l) return std::nullopt;
  for (const auto& s : l->sessions)
    if (s.endpoint == endpoint) return s.session_id;
  return std::nullopt;
}

namespace {

using msg::controls;
using msg::intent_text;

void rest_idle(const std::string& endpoint) {
  (void)client::rest::transition(endpoint, client::rest::RestRequest::Idle, platform::clock::now_ms(), std::nullopt,
                                 std::nullopt);
}

class Relay {
 public:
  Relay(AttachCall& call, BrokerClient send) : c_(call), out_(std::move(send), call.stream_id) {}

  qel::Result<AttachEnd, IoError> run() {
    if (c_.first) {
      if (auto* req = std::get_if<msg::attach::Request>(&c_.first->v)) {
        opener_ = *req;
        auto a = admit(*req);
        if (!a) return std::unexpected(a.error());
        if (!*a) return AttachEnd{AK::Refused, {}};
      }
    }
    for (;;) {
      auto in = outcome_ == Outcome::Controlling && session_ ? await_controlling() : c_.conn.await_reply(std::nullopt);
      if (!in) {
        if (outcome_ == Outcome::Controlling) rest_idle(c_.endpoint);
        return std::unexpected(in.error());
      }
      if (auto end = on_event(*in)) return std::move(*end);
    }
  }

 private:
  enum class Outcome : std::uint8_t { None, Controlling, Viewing };
  using Step = std::optional<qel::Result<AttachEnd, IoError>>;

  qel::Result<void, IoError> forward(msg::AttachRecord rec, bool finish = false) {
    return out_.send(wire::ndjson::encode_attach_record(rec), finish);
  }
  qel::Result<void, IoError> finish_empty() {
    return out_.send("", true);
  }
  static Step fail(IoError e) { return qel::Result<AttachEnd, IoError>(std::unexpected(std::move(e))); }
  static Step end(AttachEnd e) { return qel::Result<AttachEnd, IoError>(std::move(e)); }

  // True when admitted; false when refused (the stream is finished with the refusal).
  qel::Result<bool, IoError> admit(const msg::attach::Request& req) {
    const std::string_view surface = controls(req.intent) ? "RC_ATTACH" : "RC_VIEW";
    if (store::access::admit_operation(c_.endpoint, c_.peer, surface, false) == store::access::AdmitVerdict::Refused) {
      auto line = wire::refusal::reply_line(wire::StreamKind::Attach, surface).value_or(std::string());
      if (auto r = out_.send(line, true); !r) return std::unexpected(r.error());
      return false;
    }
    const std::uint64_t session = c_.found_by_endpoint ? c_.session_id : req.session_id;
    intent_ = req.intent;
    session_ = session;
    gen_ = req.gen;
    client_ = req.client;
    proto::oneline::emit("ATTACH_INTENT_CHOSEN: site=serve_dispatch session=" + std::to_string(session) +
                         " intent=" + std::string(intent_text(intent_)) + " from_seq=" + std::to_string(req.from_seq) +
                         " gen=" + std::to_string(req.gen) + " coded=" + (req.code ? "true" : "false"));
    qel::Result<void, IoError> s;
    if (controls(intent_))
      s = client::attach(c_.conn, session, req.from_seq, intent_, req.gen, c_.peer, req.code, req.seal_ceremony);
    else
      s = client::attach(c_.conn, session, req.from_seq, msg::AttachIntent::Viewer, 0, c_.peer, std::nullopt, false);
    if (!s) return std::unexpected(s.error());
    subscribed_ = true;
    return true;
  }

  qel::Result<void, IoError> send_policies() {
    if (!client_) return {};
    msg::attach::ClientPolicy p;
    for (const auto& pol : attach_client_policies())
      if (wire::version::client_below_minimum(*client_, intent_, pol)) p.policies.push_back(pol);
    return forward({p});
  }

  // A controlling relay's wait: one re-subscribe from the expected sequence on an
  // output gap; a second gap at the same place ends the relay.
  qel::Result<client::BrokerInbound, IoError> await_controlling() {
    bool resumed = false;
    for (;;) {
      auto in = c_.conn.await_reply(std::nullopt);
      if (in) {
        if (resumed && std::holds_alternative<msg::SubscribedReply>(*in)) {
          resumed = false;
          continue;
        }
        return in;
      }
      const auto& e = in.error();
      if (!(e.is(IoKind::InvalidData) && e.text.find("output gap") != std::string::npos)) return in;
      const std::uint64_t expected = c_.conn.output_next;
      if (gap_resumed_at_ && *gap_resumed_at_ == expected)
        return std::unexpected(platform::io_error(IoKind::InvalidData,
                                                  "output gap again at seq " + std::to_string(expected) +
                                                      " right after a resume"));
      gap_resumed_at_ = expected;
      proto::oneline::emit("ATTACH_INTENT_CHOSEN: site=gap_resume session=" + std::to_string(*session_) +
                           " intent=control from_seq=" + std::to_string(expected) + " gen=" + std::to_string(gen_));
      if (auto s = client::attach(c_.conn, *session_, expected, msg::AttachIntent::Control, gen_, c_.peer, std::nullopt,
                                  false);
          !s)
        return std::unexpected(s.error());
      resumed = true;
    }
  }

  Step on_subscribed(const msg::SubscribedReply& r) {
    using OK = msg::SubscribeOutcome::Kind;
    switch (r.outcome.kind) {
      case OK::Controller:
      case OK::TookControl: {
        if (r.note)
          if (auto f = forward({msg::attach::Notice{*r.note, false}}); !f) return fail(f.error());
        (void)client::rest::transition(c_.endpoint, client::rest::RestRequest::Wake, platform::clock::now_ms(),
                                       std::nullopt, std::nullopt);
        for (auto& [op, bytes] : queued_)
          if (auto s = client::send_input(c_.conn, bytes, op, msg::Minter::Rc, true); !s) return fail(s.error());
        queued_.clear();
        queued_bytes_ = 0;
        outcome_ = Outcome::Controlling;
        if (auto p = send_policies(); !p) return fail(p.error());
        return std::nullopt;
      }
      case OK::Viewer:
        queued_.clear();
        queued_bytes_ = 0;
        outcome_ = Outcome::Viewing;
        if (auto p = send_policies(); !p) return fail(p.error());
        return std::nullopt;
      case OK::BusyControlled:
        if (auto f = finish_empty(); !f) return fail(f.error());
        return end({AK::Refused, {}});
    }
    return std::nullopt;
  }

  Step on_peer_data(const std::string& data) {
    for (auto& r : lines_.decode(data)) {
      auto* rec = &r;
      if (auto* req = std::get_if<msg::attach::Request>(&rec->v)) {
        // The subscription replays the stream from its floor, the opener included: it
        // was admitted already.
        if (opener_ && *req == *opener_) {
          opener_.reset();
          continue;
        }
        opener_.reset();
        auto a = admit(*req);
        if (!a) return fail(a.error());
        if (!*a) return end({AK::Refused, {}});
        continue;
      }
      const bool may_drive = subscribed_ && controls(intent_);
      if (auto* in = std::get_if<msg::attach::Input>(&rec->v)) {
        if (!may_drive) continue;
        auto bytes = in->data_b64.decode();
        if (!bytes) return fail(platform::io_error(IoKind::InvalidData, bytes.error()));
        if (outcome_ == Outcome::None) {
          // Typing held for a session that has not answered stays small; more than
          // that is no terminal's doing.
          queued_bytes_ += bytes->size();
          if (queued_bytes_ > kQueuedInputMax)
            return fail(platform::io_error(IoKind::InvalidData, "attach input held before the session answered is over " +
                                                                    std::to_string(kQueuedInputMax) + " bytes"));
          queued_.emplace_back(in->op_id, std::move(*bytes));
        } else if (outcome_ == Outcome::Controlling) {
          if (auto s = client::send_input(c_.conn, *bytes, in->op_id, msg::Minter::Rc, false); !s)
            return fail(s.error());
        }
      } else if (auto* rz = std::get_if<msg::attach::Resize>(&rec->v)) {
        if (may_drive) (void)client::resize(c_.conn, rz->rows, rz->cols);
      } else if (auto* code = std::get_if<msg::attach::SealCeremonyCode>(&rec->v)) {
        if (!may_drive) continue;
        std::optional<std::pair<std::string, std::string>> enroll;
        if (code->enroll_pubkey_hex && code->enroll_backend_kind)
          enroll.emplace(*code->enroll_pubkey_hex, *code->enroll_backend_kind);
        if (auto s = client::seal_ceremony_code(c_.conn, code->ceremony_id, code->code, code->signature_hex, enroll); !s)
          return fail(s.error());
      }
    }
    return std::nullopt;
  }

  Step viewer_resubscribe() {
    if (last_resubscribe_) {
      auto since = Clock::now() - *last_resubscribe_;
      if (since < std::chrono::milliseconds(200)) std::this_thread::sleep_for(std::chrono::milliseconds(200) - since);
    }
    c_.conn.output_first_pending = true;
    if (auto s = client::subscribe(c_.conn, *session_, UINT64_MAX, msg::AttachIntent::Viewer, 0, c_.peer, std::nullopt,
                                   false);
        !s)
      return fail(s.error());
    last_resubscribe_ = Clock::now();
    return std::nullopt;
  }

  Step on_event(client::BrokerInbound& in) {
    const bool controlling = outcome_ == Outcome::Controlling;
    if (auto* o = std::get_if<client::InboundOutput>(&in)) {
      if (!subscribed_) return std::nullopt;
      if (auto f = forward({msg::attach::Output{o->event.seq, wire::B64::of(o->data)}}); !f) return fail(f.error());
      return std::nullopt;
    }
    if (auto* z = std::get_if<msg::SizeEvent>(&in)) {
      if (!subscribed_) return std::nullopt;
      if (auto f = forward({msg::attach::Size{z->rows, z->cols}}); !f) return fail(f.error());
      return std::nullopt;
    }
    if (auto* so = std::get_if<msg::SealCeremonyOpenEvent>(&in)) {
      if (!subscribed_) return std::nullopt;
      msg::attach::SealCeremony r{so->ceremony_id, so->content_b64, so->subnet, so->destination,
                                  so->payload_to_sign_b64, so->fido2_node, so->offer_enroll};
      if (auto f = forward({r}); !f) return fail(f.error());
      return std::nullopt;
    }
    if (auto* sr = std::get_if<msg::SealCeremonyResultEvent>(&in)) {
      if (!subscribed_) return std::nullopt;
      if (auto f = forward({msg::attach::SealCeremonyResult{sr->ceremony_id, sr->outcome, sr->detail}}); !f)
        return fail(f.error());
      return std::nullopt;
    }
    if (auto* x = std::get_if<msg::ExitEvent>(&in)) {
      if (!subscribed_) return std::nullopt;
      if (auto f = forward({msg::attach::Exit{x->code}}, true); !f) return fail(f.error());
      if (controlling) rest_idle(c_.endpoint);
      return end({AK::Exited, x->code});
    }
    if (auto* d = std::get_if<msg::DisplacedEvent>(&in)) {
      if (!subscribed_) return std::nullopt;
      if (auto f = forward({msg::attach::Displaced{d->by}}, true); !f) return fail(f.error());
      return end({AK::Displaced, {}});
    }
    if (auto* v = std::get_if<msg::ViewerEvictedEvent>(&in)) {
      if (subscribed_ && session_ && v->session_id == *session_) return viewer_resubscribe();
      return std::nullopt;
    }
    if (auto* s = std::get_if<msg::SubscribedReply>(&in)) return on_subscribed(*s);
    if (auto* d = std::get_if<client::InboundStreamData>(&in)) {
      if (d->event.stream_id != c_.stream_id) return std::nullopt;
      return on_peer_data(d->data);
    }
    if (auto* e = std::get_if<msg::NetStreamEof>(&in)) {
      if (e->stream_id != c_.stream_id) return std::nullopt;
      if (auto f = finish_empty(); !f) return fail(f.error());
      if (controlling) rest_idle(c_.endpoint);
      if (session_) (void)client::unsubscribe(c_.conn, *session_, gen_);
      return end({AK::Detached, {}});
    }
    if (auto* e = std::get_if<msg::ErrorEvent>(&in)) {
      if (controlling) rest_idle(c_.endpoint);
      return fail(platform::io_error(IoKind::Other, e->message));
    }
    return std::nullopt;
  }

  AttachCall& c_;
  StreamSender out_;
  msg::AttachIntent intent_ = msg::AttachIntent::Viewer;
  std::optional<std::uint64_t> session_;
  std::uint64_t gen_ = 0;
  bool subscribed_ = false;
  Outcome outcome_ = Outcome::None;
  std::vector<std::pair<std::uint64_t, std::string>> queued_;
  std::size_t queued_bytes_ = 0;
  wire::ndjson::AttachRecordDecoder lines_;
  std::optional<Clock::time_point> last_resubscribe_;
  std::optional<msg::AttachClientIdentity> client_;
  std::optional<std::uint64_t> gap_resumed_at_;
  std::optional<msg::attach::Request> opener_;
};

}  // namespace

qel::Result<AttachEnd, IoError> serve_attach(AttachCall& call) {
  if (auto s = client::net_stream_subscribe(call.conn, call.stream_id, call.floor_seq); !s)
    return std::unexpected(s.error());
  auto send = BrokerClient::connect(call.pipe, platform::clock::now_ms());
  if (!send) return std::unexpected(send.error());
  Relay r(call, std::move(*send));
  return r.run();
}

}  // namespace qel::brain::attach
