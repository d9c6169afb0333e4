#include "client/rattach/relay_core.hpp"

#include <limits>
#include <thread>

#include "client/rest/rest.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/access/gate.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::client::rattach {

namespace msg = wire::msg;
using msg::controls;
using AK = AttachEnd::Kind;
using Clock = std::chrono::steady_clock;

std::string AttachEnd::debug() const {
  switch (kind) {
    case AK::Exited: return std::string("Exited(") + (code ? "Some(" + std::to_string(*code) + ")" : "None") + ")";
    case AK::Refused: return "Refused";
    case AK::Detached: return "Detached";
    case AK::Displaced: return "Displaced";
  }
  return "Detached";
}

namespace {

void rest_to(const std::string& endpoint, rest::RestRequest r) {
  (void)rest::transition(endpoint, r, platform::clock::now_ms(), std::nullopt, std::nullopt);
}

}  // namespace

void RelayCore::rest_idle() const { rest_to(t_.endpoint, rest::RestRequest::Idle); }

Step RelayCore::forward(msg::AttachRecord rec, bool finish) {
  if (auto r = port_.send(wire::ndjson::encode_attach_record(rec), finish); !r) return fail(r.error());
  return std::nullopt;
}

Step RelayCore::finish_empty() {
  if (auto r = port_.send("", true); !r) return fail(r.error());
  return std::nullopt;
}

Step RelayCore::begin(const std::optional<msg::attach::Request>& opener) {
  opener_ = opener;
  if (opener) return admit(*opener);
  return std::nullopt;
}

// None when admitted; the end when refused (the stream finished with the refusal).
Step RelayCore::admit(const msg::attach::Request& req) {
  const std::string_view surface = controls(req.intent) ? "RC_ATTACH" : "RC_VIEW";
  if (store::access::admit_operation(t_.endpoint, t_.peer, surface, false) == store::access::AdmitVerdict::Refused) {
    auto line = wire::refusal::reply_line(wire::StreamKind::Attach, surface).value_or(std::string());
    if (auto r = port_.send(line, true); !r) return fail(r.error());
    return end(AK::Refused);
  }
  intent_ = req.intent;
  port_.admitted();
  session_ = t_.endpoint_session.value_or(req.session_id);
  gen_ = req.gen;
  client_ = req.client;
  proto::oneline::emit("ATTACH_INTENT_CHOSEN: site=serve_dispatch session=" + std::to_string(*session_) +
                       " intent=" + std::string(msg::intent_text(intent_)) + " from_seq=" +
                       std::to_string(req.from_seq) + " gen=" + std::to_string(req.gen) +
                       " coded=" + (req.code ? "true" : "false"));
  Step s = controls(intent_) ? attach(req.from_seq, intent_, req.gen, req.code, req.seal_ceremony)
                             : attach(req.from_seq, msg::AttachIntent::Viewer, 0, std::nullopt, false);
  if (s) return s;
  subscribed_ = true;
  return std::nullopt;
}

Step RelayCore::attach(std::uint64_t from_seq, msg::AttachIntent intent, std::uint64_t gen,
                       std::optional<std::string> code, bool seal) {
  output_next_ = from_seq;
  output_first_pending_ = from_seq == 0;
  if (auto r = port_.ask(msg::SubscribeReq{*session_, from_seq, intent, t_.peer, gen, std::move(code), seal}); !r)
    return fail(r.error());
  return std::nullopt;
}

Step RelayCore::send_policies() {
  if (!client_) return std::nullopt;
  msg::attach::ClientPolicy p;
  for (const auto& pol : wire::version::attach_client_policies())
    if (wire::version::client_below_minimum(*client_, intent_, pol)) p.policies.push_back(pol);
  return forward({p});
}

Step RelayCore::on_subscribed(const msg::SubscribedReply& r) {
  using OK = msg::SubscribeOutcome::Kind;
  switch (r.outcome.kind) {
    case OK::Controller:
    case OK::TookControl: {
      if (r.note)
        if (auto f = forward({msg::attach::Notice{*r.note, false}})) return f;
      rest_to(t_.endpoint, rest::RestRequest::Wake);
      auto queued = std::move(queued_);
      queued_.clear();
      queued_bytes_ = 0;
      for (auto& [op, bytes] : queued)
        if (auto s = port_.ask(msg::InputReq{*session_, wire::B64::of(bytes), op, msg::Minter::Rc, true}); !s)
          return fail(s.error());
      outcome_ = Outcome::Controlling;
      return send_policies();
    }
    case OK::Viewer:
      queued_.clear();
      queued_bytes_ = 0;
      outcome_ = Outcome::Viewing;
      return send_policies();
    case OK::BusyControlled:
      if (auto f = finish_empty()) return f;
      return end(AK::Refused);
  }
  return std::nullopt;
}

Step RelayCore::peer_data(std::string_view bytes) {
  for (auto& rec : lines_.decode(bytes)) {
    if (auto* req = std::get_if<msg::attach::Request>(&rec.v)) {
      // The stream's data begins with the opener, admitted already.
      if (opener_ && *req == *opener_) {
        opener_.reset();
        continue;
      }
      opener_.reset();
      if (auto a = admit(*req)) return a;
      continue;
    }
    opener_.reset();
    const bool may_drive = subscribed_ && controls(intent_);
    if (auto* in = std::get_if<msg::attach::Input>(&rec.v)) {
      if (!may_drive) continue;
      auto data = in->data_b64.decode();
      if (!data) return fail(data.error());
      if (outcome_ == Outcome::None) {
        queued_bytes_ += data->size();
        if (queued_bytes_ > kQueuedInputMax)
          return fail("attach input held before the session answered is over " + std::to_string(kQueuedInputMax) +
                      " bytes");
        queued_.emplace_back(in->op_id, std::move(*data));
      } else if (outcome_ == Outcome::Controlling) {
        // The record's base64 goes to the broker as it came: it read back to these bytes.
        if (auto s = port_.ask(msg::InputReq{*session_, std::move(in->data_b64), in->op_id, msg::Minter::Rc, false});
            !s)
          return fail(s.error());
      }
    } else if (auto* rz = std::get_if<msg::attach::Resize>(&rec.v)) {
      // A size the session refuses is not the relay's end.
      if (may_drive) (void)port_.ask(msg::ResizeReq{*session_, rz->rows, rz->cols});
    } else if (auto* code = std::get_if<msg::attach::SealCeremonyCode>(&rec.v)) {
      if (!may_drive) continue;
      std::optional<std::string> pub, kind;
      if (code->enroll_pubkey_hex && code->enroll_backend_kind) {
        pub = code->enroll_pubkey_hex;
        kind = code->enroll_backend_kind;
      }
      if (auto s = port_.ask(msg::SealCeremonyCodeReq{code->ceremony_id, code->code, code->signature_hex, pub, kind});
          !s)
        return fail(s.error());
    }
  }
  return std::nullopt;
}

Step RelayCore::peer_end() {
  if (auto f = finish_empty()) return f;
  if (controlling()) rest_idle();
  if (session_) (void)port_.ask(msg::UnsubscribeReq{*session_, gen_});
  return end(AK::Detached);
}

Step RelayCore::broken(std::string text) {
  if (controlling()) rest_idle();
  return fail(std::move(text));
}

Step RelayCore::viewer_resubscribe() {
  if (last_resubscribe_) {
    auto since = Clock::now() - *last_resubscribe_;
    if (since < kViewerResubscribeGap) std::this_thread::sleep_for(kViewerResubscribeGap - since);
  }
  output_first_pending_ = true;
  if (auto s = port_.ask(msg::SubscribeReq{*session_, std::numeric_limits<std::uint64_t>::max(),
                                           msg::AttachIntent::Viewer, t_.peer, 0, std::nullopt, false});
      !s)
    return fail(s.error());
  last_resubscribe_ = Clock::now();
  return std::nullopt;
}

OutputSeq RelayCore::place(const msg::OutputEvent& ev) {
  if (output_first_pending_) {
    output_first_pending_ = false;
    return OutputSeq::Take;
  }
  if (ev.seq < output_next_) return ev.sync ? OutputSeq::Repaint : OutputSeq::Stale;
  if (ev.seq > output_next_ && !ev.sync) return OutputSeq::Gap;
  return OutputSeq::Take;
}

// An output sequence that jumps: a controlling relay subscribes again from where it
// was, once; a second jump at the same place, or any jump of another relay, ends it.
Step RelayCore::on_gap(std::uint64_t got) {
  auto text = "output gap: got seq " + std::to_string(got) + " want " + std::to_string(output_next_);
  if (!controlling() || !session_) return fail(std::move(text));
  const std::uint64_t expected = output_next_;
  if (gap_resumed_at_ && *gap_resumed_at_ == expected) {
    rest_idle();
    return fail("output gap again at seq " + std::to_string(expected) + " right after a resume");
  }
  gap_resumed_at_ = expected;
  port_.resuming();
  proto::oneline::emit("ATTACH_INTENT_CHOSEN: site=gap_resume session=" + std::to_string(*session_) +
                       " intent=control from_seq=" + std::to_string(expected) + " gen=" + std::to_string(gen_));
  if (auto s = attach(expected, msg::AttachIntent::Control, gen_, std::nullopt, false)) {
    rest_idle();
    return s;
  }
  swallow_reply_ = true;
  return std::nullopt;
}

Step RelayCore::on_output(msg::OutputEvent& ev) {
  const OutputSeq at = place(ev);
  if (at == OutputSeq::Stale) return std::nullopt;
  swallow_reply_ = false;
  if (at == OutputSeq::Gap) return on_gap(ev.seq);
  if (at != OutputSeq::Repaint) output_next_ = ev.seq + 1;
  if (!subscribed_) return std::nullopt;
  return forward({msg::attach::Output{ev.seq, std::move(ev.data_b64)}});
}

Step RelayCore::broker(BrokerEvent ev) {
  if (auto* o = std::get_if<msg::OutputEvent>(&ev)) return on_output(*o);
  const bool swallow = std::exchange(swallow_reply_, false);
  const bool was_controlling = controlling();
  if (auto* z = std::get_if<msg::SizeEvent>(&ev)) {
    if (!subscribed_) return std::nullopt;
    return forward({msg::attach::Size{z->rows, z->cols}});
  }
  if (auto* so = std::get_if<msg::SealCeremonyOpenEvent>(&ev)) {
    if (!subscribed_) return std::nullopt;
    return forward({msg::attach::SealCeremony{so->ceremony_id, so->content_b64, so->subnet, so->destination,
                                              so->payload_to_sign_b64, so->fido2_node, so->offer_enroll}});
  }
  if (auto* sr = std::get_if<msg::SealCeremonyResultEvent>(&ev)) {
    if (!subscribed_) return std::nullopt;
    return forward({msg::attach::SealCeremonyResult{sr->ceremony_id, sr->outcome, sr->detail}});
  }
  if (auto* x = std::get_if<msg::ExitEvent>(&ev)) {
    if (!subscribed_) return std::nullopt;
    if (auto f = forward({msg::attach::Exit{x->code}}, true)) return f;
    if (was_controlling) rest_idle();
    return end(AK::Exited, x->code);
  }
  if (auto* d = std::get_if<msg::DisplacedEvent>(&ev)) {
    if (!subscribed_) return std::nullopt;
    if (auto f = forward({msg::attach::Displaced{d->by}}, true)) return f;
    return end(AK::Displaced);
  }
  if (auto* v = std::get_if<msg::ViewerEvictedEvent>(&ev)) {
    if (subscribed_ && session_ && v->session_id == *session_) return viewer_resubscribe();
    return std::nullopt;
  }
  if (auto* s = std::get_if<msg::SubscribedReply>(&ev)) {
    if (swallow) return std::nullopt;
    return on_subscribed(*s);
  }
  if (auto* e = std::get_if<msg::ErrorEvent>(&ev)) return broken(std::move(e->message));
  return std::nullopt;
}

}  // namespace qel::client::rattach
