#include "daemon/rattach/remote_attach.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/rest/rest.hpp"
#include "daemon/sessions/sessions.hpp"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/access/gate.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_session.hpp"
#include "wire/mesh/attach_lines.hpp"
#include "wire/mesh/cross_node.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::daemon::rattach {

namespace msg = wire::msg;
namespace pj = proto::json;
using net::nethost::HeldStream;
using platform::IoError;
using platform::IoKind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kQueuedInputMax = 1 << 20;
// Broker events waiting for the relay beyond which the session's writer waits: the
// stream's own pace then holds it back, as a full socket would.
constexpr std::size_t kWaitingMax = 256;
// What one send to the peer gathers while output comes faster than it goes, and the
// gap between sends under which they count as one flood.
constexpr std::size_t kSendGather = 256 * 1024;
constexpr auto kFloodGap = std::chrono::milliseconds(1);

using msg::controls;
using msg::intent_text;

void rest_to(const std::string& endpoint, client::rest::RestRequest r) {
  (void)client::rest::transition(endpoint, r, platform::clock::now_ms(), std::nullopt, std::nullopt);
}

struct Resolved {
  std::string endpoint;
  std::uint64_t session = 0;
  bool by_endpoint = false;
};

// The session the first record names: the endpoint's first hosted session when it
// names an endpoint, else its session id when that session carries an endpoint.
std::optional<Resolved> resolve_session(Broker& b, const pj::JsonValue& first) {
  std::optional<std::string> endpoint;
  if (auto m = pj::member(first, "endpoint_id"))
    if (auto s = pj::string_of(*m); s && !s->empty()) endpoint = std::string(*s);
  std::optional<std::uint64_t> id;
  if (!endpoint)
    if (auto m = pj::member(first, "session_id")) id = pj::unsigned_of(*m);
  if (!endpoint && !id) return std::nullopt;
  auto& comp = sessionhost::sessions(b);
  std::lock_guard g(comp.table->mu);
  for (const auto& [sid, row] : comp.table->rows) {
    if (endpoint && row.endpoint == *endpoint) return Resolved{*endpoint, sid, true};
    if (id && sid == *id && !row.endpoint.empty()) return Resolved{row.endpoint, sid, false};
  }
  return std::nullopt;
}

struct PeerData {
  std::string bytes;
};
struct PeerEnd {};
// A broker event carries the thread that wrote it: the writer of a lease.
struct Event {
  wire::Envelope env;
  std::thread::id writer;
};
using Item = std::variant<Event, PeerData, PeerEnd>;

enum class EndKind : std::uint8_t { Exited, Refused, Detached, Displaced };

class Relay final : public net::nethost::StreamTaker, public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<Broker> b, std::shared_ptr<HeldStream> stream, std::chrono::milliseconds bound,
        Resolved found)
      : b_(std::move(b)), stream_(std::move(stream)), bound_(bound), found_(std::move(found)) {}
  ~Relay() override {
    {
      std::lock_guard g(send_mu_);
      send_stop_ = true;
    }
    send_cv_.notify_all();
    // The sender holds no reference to the relay, so the relay never goes on its thread.
    sender_.stop();
    sender_.join();
  }

  // Opens the broker side; the first record, read as a request, is admitted at once.
  void start(const pj::JsonValue& first) {
    std::weak_ptr<Relay> weak = weak_from_this();
    cs_.conn = BoundedConn::make_inproc(
        [weak](const wire::Envelope& env) -> qel::Result<void, IoError> {
          if (auto self = weak.lock()) return self->from_broker(env);
          return {};
        },
        broker::write_deadline());
    cs_.conn->note_trail("role=remote-attach stream=" + std::to_string(stream_->id()));
    // The first record also comes again with the data: it is admitted once.
    if (auto rec = msg::attach_record_from_value(first))
      if (auto* req = std::get_if<msg::attach::Request>(&rec->v)) opener_ = *req;
    run(std::nullopt);
  }

  void data(std::string_view bytes) override {
    {
      // The peer waits while the relay is behind: the stream's reader stops reading.
      std::unique_lock g(mu_);
      room_.wait(g, [&] { return ended_ || !draining_ || waiting_.size() < kWaitingMax; });
      if (ended_) return;
    }
    run(Item{PeerData{std::string(bytes)}});
  }
  void end() override { run(Item{PeerEnd{}}); }

 private:
  enum class Outcome : std::uint8_t { None, Controlling, Viewing };
  struct Ending {
    std::optional<EndKind> kind;  // none: an error
    std::string text;              // the error, or the debug form of the end
  };
  using Step = std::optional<Ending>;

  static Step fail(std::string text) { return Ending{std::nullopt, std::move(text)}; }
  static Step done(EndKind k, std::optional<std::int32_t> code = std::nullopt) {
    switch (k) {
      case EndKind::Exited:
        return Ending{k, std::string("Exited(") + (code ? "Some(" + std::to_string(*code) + ")" : "None") + ")"};
      case EndKind::Refused: return Ending{k, "Refused"};
      case EndKind::Detached: return Ending{k, "Detached"};
      case EndKind::Displaced: return Ending{k, "Displaced"};
    }
    return Ending{k, "Detached"};
  }

  // What the broker writes to this relay's connection, from whichever thread writes it.
  qel::Result<void, IoError> from_broker(const wire::Envelope& env) {
    {
      std::unique_lock g(mu_);
      if (ended_) return {};
      // A resize's failure, answered while the step that asked runs, is not the relay's.
      if (draining_ && drainer_ == std::this_thread::get_id() && resizing_ && wire::is<msg::ErrorEvent>(env)) return {};
      // A writer other than the relay's own step waits while the relay is behind.
      if (draining_ && drainer_ != std::this_thread::get_id() &&
          !room_.wait_for(g, bound_, [&] { return ended_ || waiting_.size() < kWaitingMax; }))
        return std::unexpected(platform::io_error(IoKind::TimedOut, "remote attach relay took no event within " +
                                                                        std::to_string(bound_.count()) + "ms"));
    }
    run(Item{Event{env, std::this_thread::get_id()}});
    return {};
  }

  // Queues the item and, unless a step is running, runs the steps on this thread until
  // none waits: one thing at a time, in the order they came, like one connection read.
  void run(std::optional<Item> item) {
    std::unique_lock g(mu_);
    if (ended_) return;
    if (item) waiting_.push_back(std::move(*item));
    if (draining_) return;
    draining_ = true;
    drainer_ = std::this_thread::get_id();
    if (!started_) {
      started_ = true;
      g.unlock();
      auto e = begin();
      g.lock();
      if (e) return finish(g, std::move(*e));
    }
    while (!waiting_.empty() && !ended_) {
      Item next = std::move(waiting_.front());
      waiting_.pop_front();
      room_.notify_all();
      g.unlock();
      auto e = step(next);
      g.lock();
      if (e) return finish(g, std::move(*e));
    }
    draining_ = false;
    drainer_ = {};
    room_.notify_all();
  }

  void finish(std::unique_lock<std::mutex>& g, Ending e) {
    ended_ = true;
    waiting_.clear();
    draining_ = false;
    drainer_ = {};
    room_.notify_all();
    g.unlock();
    if (!e.kind) {
      // No retry replays this stream: the peer is told it ended, and attaches again.
      (void)send("", true);
      proto::oneline::emit("DISPATCH:" + std::to_string(stream_->id()) + ":Failed(" + proto::text::debug_str(e.text) +
                           ")");
    }
    b_->end_connection(cs_);
    stream_->retire();
  }

  // ---- toward the peer ----

  // A record that finds nothing going out goes at once on the step's thread, so a
  // key's echo waits for no other thread; while output comes faster than that, records
  // gather and a sender thread of the relay's own takes all that is ready in one send.
  qel::Result<void, std::string> send(std::string_view bytes, bool finish) {
    std::unique_lock g(send_mu_);
    if (send_failed_) return std::unexpected(*send_failed_);
    auto here = [&](std::string_view what, bool last) -> qel::Result<void, std::string> {
      send_busy_ = true;
      g.unlock();
      auto r = stream_->send(what, last, bound_);
      g.lock();
      send_busy_ = false;
      last_sent_ = Clock::now();
      if (!r) send_failed_ = r.error().message;
      send_cv_.notify_all();
      if (!r) return std::unexpected(r.error().message);
      return {};
    };
    const bool flooding = send_busy_ || !send_waiting_.empty() || Clock::now() - last_sent_ < kFloodGap;
    if (!flooding) return here(bytes, finish);
    if (!sender_started_) {
      sender_started_ = static_cast<bool>(sender_.start("", [this] { sender_loop(); }));
      if (!sender_started_) {
        send_cv_.wait(g, [&] { return !send_busy_; });
        std::string all = std::move(send_waiting_);
        send_waiting_.clear();
        all.append(bytes);
        return here(all, finish || send_finish_);
      }
    }
    if (!send_cv_.wait_for(g, bound_, [&] { return send_failed_ || send_waiting_.size() < kSendGather; }))
      return std::unexpected(std::string("remote attach send: no room within ") + std::to_string(bound_.count()) +
                             "ms");
    if (send_failed_) return std::unexpected(*send_failed_);
    send_waiting_.append(bytes);
    send_finish_ = send_finish_ || finish;
    send_cv_.notify_all();
    if (!finish) return {};
    send_cv_.wait(g, [&] { return send_failed_ || (send_waiting_.empty() && !send_busy_ && !send_finish_); });
    if (send_failed_) return std::unexpected(*send_failed_);
    return {};
  }
  void sender_loop() {
    std::unique_lock g(send_mu_);
    for (;;) {
      send_cv_.wait(g, [&] { return send_stop_ || (!send_busy_ && (!send_waiting_.empty() || send_finish_)); });
      if (send_busy_ || (send_waiting_.empty() && !send_finish_)) return;
      send_busy_ = true;
      std::string batch = std::move(send_waiting_);
      send_waiting_.clear();
      const bool last = std::exchange(send_finish_, false);
      g.unlock();
      qel::Result<void, net::nethost::HostError> r;
      if (!send_failed_) r = stream_->send(batch, last, bound_);
      g.lock();
      send_busy_ = false;
      last_sent_ = Clock::now();
      if (!r) send_failed_ = r.error().message;
      send_cv_.notify_all();
    }
  }
  Step forward(const msg::AttachRecord& rec, bool last = false) {
    if (auto r = send(wire::ndjson::encode_attach_record(rec), last); !r) return fail(r.error());
    return std::nullopt;
  }
  Step finish_empty() {
    if (auto r = send("", true); !r) return fail(r.error());
    return std::nullopt;
  }

  // ---- toward the broker ----

  template <class Req>
  void ask(const Req& req) {
    b_->handle(wire::envelope_of(req), cs_);
  }
  void subscribe(std::uint64_t from_seq, msg::AttachIntent intent, std::uint64_t gen, std::optional<std::string> code,
                 bool seal) {
    ask(msg::SubscribeReq{*session_, from_seq, intent, found_peer(), gen, std::move(code), seal});
  }
  std::optional<std::string> found_peer() const { return stream_->remote_id_hex(); }
  void attach(std::uint64_t from_seq, msg::AttachIntent intent, std::uint64_t gen, std::optional<std::string> code,
              bool seal) {
    output_next_ = from_seq;
    output_first_pending_ = from_seq == 0;
    subscribe(from_seq, intent, gen, std::move(code), seal);
  }
  void send_input(std::string bytes, std::uint64_t op, bool ack) {
    ask(msg::InputReq{*session_, wire::B64::of(bytes), op, msg::Minter::Rc, ack});
  }

  // ---- the steps ----

  Step begin() {
    if (opener_) {
      auto a = admit(*opener_);
      if (a) return a;
    }
    return std::nullopt;
  }

  // None when admitted; the end when refused.
  Step admit(const msg::attach::Request& req) {
    const std::string_view surface = controls(req.intent) ? "RC_ATTACH" : "RC_VIEW";
    if (store::access::admit_operation(found_.endpoint, stream_->remote_id_hex(), surface, false) ==
        store::access::AdmitVerdict::Refused) {
      auto line = wire::refusal::reply_line(wire::StreamKind::Attach, surface).value_or(std::string());
      if (auto r = send(line, true); !r) return fail(r.error());
      return done(EndKind::Refused);
    }
    intent_ = req.intent;
    stale_writers_.clear();
    session_ = found_.by_endpoint ? found_.session : req.session_id;
    gen_ = req.gen;
    client_ = req.client;
    proto::oneline::emit("ATTACH_INTENT_CHOSEN: site=serve_dispatch session=" + std::to_string(*session_) +
                         " intent=" + std::string(intent_text(intent_)) + " from_seq=" + std::to_string(req.from_seq) +
                         " gen=" + std::to_string(req.gen) + " coded=" + (req.code ? "true" : "false"));
    if (controls(intent_))
      attach(req.from_seq, intent_, req.gen, req.code, req.seal_ceremony);
    else
      attach(req.from_seq, msg::AttachIntent::Viewer, 0, std::nullopt, false);
    subscribed_ = true;
    return std::nullopt;
  }

  Step send_policies() {
    if (!client_) return std::nullopt;
    msg::attach::ClientPolicy p;
    for (const auto& pol : wire::version::attach_client_policies())
      if (wire::version::client_below_minimum(*client_, intent_, pol)) p.policies.push_back(pol);
    return forward({p});
  }

  Step step(Item& item) {
    if (auto* d = std::get_if<PeerData>(&item)) return on_peer_data(d->bytes);
    if (std::holds_alternative<PeerEnd>(item)) {
      if (auto f = finish_empty()) return f;
      if (outcome_ == Outcome::Controlling) rest_to(found_.endpoint, client::rest::RestRequest::Idle);
      if (session_) ask(msg::UnsubscribeReq{*session_, gen_});
      return done(EndKind::Detached);
    }
    auto& ev = std::get<Event>(item);
    return on_event(ev.env, ev.writer);
  }

  Step on_subscribed(const msg::SubscribedReply& r) {
    using OK = msg::SubscribeOutcome::Kind;
    switch (r.outcome.kind) {
      case OK::Controller:
      case OK::TookControl: {
        if (r.note)
          if (auto f = forward({msg::attach::Notice{*r.note, false}})) return f;
        rest_to(found_.endpoint, client::rest::RestRequest::Wake);
        auto queued = std::move(queued_);
        queued_.clear();
        queued_bytes_ = 0;
        for (auto& [op, bytes] : queued) send_input(std::move(bytes), op, true);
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
        return done(EndKind::Refused);
    }
    return std::nullopt;
  }

  Step on_peer_data(const std::string& data) {
    for (auto& rec : lines_.decode(data)) {
      if (auto* req = std::get_if<msg::attach::Request>(&rec.v)) {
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
        auto bytes = in->data_b64.decode();
        if (!bytes) return fail(bytes.error());
        if (outcome_ == Outcome::None) {
          // Typing held for a session that has not answered stays small; more than
          // that is no terminal's doing.
          queued_bytes_ += bytes->size();
          if (queued_bytes_ > kQueuedInputMax)
            return fail("attach input held before the session answered is over " + std::to_string(kQueuedInputMax) +
                        " bytes");
          queued_.emplace_back(in->op_id, std::move(*bytes));
        } else if (outcome_ == Outcome::Controlling) {
          // The record's base64 goes to the broker as it came.
          ask(msg::InputReq{*session_, std::move(in->data_b64), in->op_id, msg::Minter::Rc, false});
        }
      } else if (auto* rz = std::get_if<msg::attach::Resize>(&rec.v)) {
        if (may_drive) {
          resizing_ = true;
          ask(msg::ResizeReq{*session_, rz->rows, rz->cols});
          resizing_ = false;
        }
      } else if (auto* code = std::get_if<msg::attach::SealCeremonyCode>(&rec.v)) {
        if (!may_drive) continue;
        std::optional<std::string> pub, kind;
        if (code->enroll_pubkey_hex && code->enroll_backend_kind) {
          pub = code->enroll_pubkey_hex;
          kind = code->enroll_backend_kind;
        }
        ask(msg::SealCeremonyCodeReq{code->ceremony_id, code->code, code->signature_hex, pub, kind});
      }
    }
    return std::nullopt;
  }

  Step viewer_resubscribe() {
    if (last_resubscribe_) {
      auto since = Clock::now() - *last_resubscribe_;
      if (since < std::chrono::milliseconds(200)) std::this_thread::sleep_for(std::chrono::milliseconds(200) - since);
    }
    output_first_pending_ = true;
    subscribe(UINT64_MAX, msg::AttachIntent::Viewer, 0, std::nullopt, false);
    last_resubscribe_ = Clock::now();
    return std::nullopt;
  }

  // An output sequence that jumps: a controlling relay subscribes again from where it
  // was, once; a second jump at the same place, or any jump of another relay, ends it.
  Step on_gap(std::uint64_t got, std::thread::id writer) {
    auto text = "output gap: got seq " + std::to_string(got) + " want " + std::to_string(output_next_);
    if (outcome_ != Outcome::Controlling || !session_) return fail(text);
    const std::uint64_t expected = output_next_;
    if (gap_resumed_at_ && *gap_resumed_at_ == expected) {
      rest_to(found_.endpoint, client::rest::RestRequest::Idle);
      return fail("output gap again at seq " + std::to_string(expected) + " right after a resume");
    }
    gap_resumed_at_ = expected;
    // What the replaced lease's writer still hands on was overtaken by the resume.
    stale_writers_.push_back(writer);
    proto::oneline::emit("ATTACH_INTENT_CHOSEN: site=gap_resume session=" + std::to_string(*session_) +
                         " intent=control from_seq=" + std::to_string(expected) + " gen=" + std::to_string(gen_));
    attach(expected, msg::AttachIntent::Control, gen_, std::nullopt, false);
    swallow_reply_ = true;
    return std::nullopt;
  }

  template <class T>
  static std::optional<T> read(const wire::Envelope& env) {
    if (!wire::is<T>(env)) return std::nullopt;
    auto r = wire::read_msg<T>(env.payload);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  Step on_event(const wire::Envelope& env, std::thread::id writer) {
    const bool controlling = outcome_ == Outcome::Controlling;
    const bool from_stale = std::find(stale_writers_.begin(), stale_writers_.end(), writer) != stale_writers_.end();
    if (from_stale && wire::is<msg::OutputEvent>(env)) return std::nullopt;
    const bool swallow = std::exchange(swallow_reply_, false);
    if (wire::is<msg::OutputEvent>(env)) {
      auto ev = wire::read_msg<msg::OutputEvent>(env.payload);
      if (!ev) return fail(ev.error().text());
      if (output_first_pending_) {
        output_first_pending_ = false;
      } else if (ev->seq < output_next_) {
        return std::nullopt;
      } else if (ev->seq > output_next_ && !ev->sync) {
        return on_gap(ev->seq, writer);
      }
      output_next_ = ev->seq + 1;
      if (!subscribed_) return std::nullopt;
      return forward({msg::attach::Output{ev->seq, std::move(ev->data_b64)}});
    }
    if (auto z = read<msg::SizeEvent>(env)) {
      if (!subscribed_) return std::nullopt;
      return forward({msg::attach::Size{z->rows, z->cols}});
    }
    if (auto so = read<msg::SealCeremonyOpenEvent>(env)) {
      if (!subscribed_) return std::nullopt;
      return forward({msg::attach::SealCeremony{so->ceremony_id, so->content_b64, so->subnet, so->destination,
                                                so->payload_to_sign_b64, so->fido2_node, so->offer_enroll}});
    }
    if (auto sr = read<msg::SealCeremonyResultEvent>(env)) {
      if (!subscribed_) return std::nullopt;
      return forward({msg::attach::SealCeremonyResult{sr->ceremony_id, sr->outcome, sr->detail}});
    }
    if (auto x = read<msg::ExitEvent>(env)) {
      if (!subscribed_) return std::nullopt;
      if (auto f = forward({msg::attach::Exit{x->code}}, true)) return f;
      if (controlling) rest_to(found_.endpoint, client::rest::RestRequest::Idle);
      return done(EndKind::Exited, x->code);
    }
    if (auto d = read<msg::DisplacedEvent>(env)) {
      if (!subscribed_) return std::nullopt;
      if (auto f = forward({msg::attach::Displaced{d->by}}, true)) return f;
      return done(EndKind::Displaced);
    }
    if (auto v = read<msg::ViewerEvictedEvent>(env)) {
      if (subscribed_ && session_ && v->session_id == *session_) return viewer_resubscribe();
      return std::nullopt;
    }
    if (auto s = read<msg::SubscribedReply>(env)) {
      if (swallow) return std::nullopt;
      return on_subscribed(*s);
    }
    if (auto e = read<msg::ErrorEvent>(env)) {
      if (controlling) rest_to(found_.endpoint, client::rest::RestRequest::Idle);
      return fail(e->message);
    }
    return std::nullopt;
  }

  std::shared_ptr<Broker> b_;
  std::shared_ptr<HeldStream> stream_;
  std::chrono::milliseconds bound_;
  Resolved found_;
  ConnState cs_;

  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Item> waiting_;
  bool draining_ = false;
  std::thread::id drainer_{};
  bool started_ = false;
  bool ended_ = false;

  std::mutex send_mu_;
  std::condition_variable send_cv_;
  std::string send_waiting_;
  bool send_finish_ = false;
  bool send_busy_ = false;
  bool send_stop_ = false;
  std::optional<std::string> send_failed_;
  Clock::time_point last_sent_{};
  bool sender_started_ = false;  // under send_mu_
  platform::threads::Crew sender_;

  // Touched only by the running step.
  msg::AttachIntent intent_ = msg::AttachIntent::Viewer;
  std::optional<std::uint64_t> session_;
  std::uint64_t gen_ = 0;
  bool subscribed_ = false;
  bool resizing_ = false;
  Outcome outcome_ = Outcome::None;
  std::vector<std::pair<std::uint64_t, std::string>> queued_;
  std::size_t queued_bytes_ = 0;
  wire::ndjson::AttachRecordDecoder lines_;
  std::optional<Clock::time_point> last_resubscribe_;
  std::optional<msg::AttachClientIdentity> client_;
  std::optional<std::uint64_t> gap_resumed_at_;
  bool swallow_reply_ = false;
  std::vector<std::thread::id> stale_writers_;
  std::optional<msg::attach::Request> opener_;
  std::uint64_t output_next_ = 0;
  bool output_first_pending_ = false;
};

// Takes nothing and says the peer's request names nothing served here.
class Unknown final : public net::nethost::StreamTaker {
 public:
  void data(std::string_view) override {}
  void end() override {}
};

}  // namespace

bool serves_attach_streams() { return !platform::settings::on(platform::settings::Key::TestAttachViaBrain); }

net::nethost::TakeStream attach_taker(std::weak_ptr<Broker> broker) {
  return [broker](const net::nethost::StreamHead& head) -> std::shared_ptr<net::nethost::StreamTaker> {
    if (!serves_attach_streams()) return nullptr;
    auto first = pj::parse_value(head.first_line);
    if (!first || wire::classify_stream(*first) != wire::StreamKind::Attach) return nullptr;
    auto b = broker.lock();
    if (!b) return nullptr;
    auto found = resolve_session(*b, *first);
    if (!found) {
      (void)head.stream->send("", true, head.send_bound);
      head.stream->retire();
      return std::make_shared<Unknown>();
    }
    auto relay = std::make_shared<Relay>(std::move(b), head.stream, head.send_bound, std::move(*found));
    relay->start(*first);
    return relay;
  };
}

}  // namespace qel::daemon::rattach
