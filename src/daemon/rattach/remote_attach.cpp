#include "daemon/rattach/remote_attach.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "client/rattach/relay_core.hpp"
#include "client/rattach/send_gather.hpp"
#include "daemon/sessions/sessions.hpp"
#include "platform/settings.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::daemon::rattach {

namespace msg = wire::msg;
namespace pj = proto::json;
using net::nethost::HeldStream;
using platform::IoError;
using platform::IoKind;
using client::rattach::BrokerAsk;
using client::rattach::BrokerEvent;
using client::rattach::RelayCore;
using client::rattach::RelayError;
using client::rattach::RelayPort;
using client::rattach::RelayResult;
using client::rattach::RelayTarget;
using client::rattach::SendGather;
using client::rattach::Step;

namespace {

// Broker events waiting for the relay beyond which the session's writer waits: the
// stream's own pace then holds it back, as a full socket would.
constexpr std::size_t kWaitingMax = 256;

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

// The broker event the envelope carries; none for a kind the relay does not take, or
// one it cannot read (the output's reading fails the relay).
template <class... Ts>
std::optional<qel::Result<BrokerEvent, std::string>> event_of(const wire::Envelope& env, std::variant<Ts...>*) {
  std::optional<qel::Result<BrokerEvent, std::string>> r;
  auto one = [&]<class T>() {
    if (!wire::is<T>(env)) return false;
    auto ev = wire::read_msg<T>(env.payload);
    if (ev) r.emplace(BrokerEvent(std::move(*ev)));
    else if constexpr (std::is_same_v<T, msg::OutputEvent>) r.emplace(std::unexpected(ev.error().text()));
    return true;
  };
  (void)(one.template operator()<Ts>() || ...);
  return r;
}

class Relay final : public net::nethost::StreamTaker,
                    public std::enable_shared_from_this<Relay>,
                    private RelayPort {
 public:
  Relay(std::shared_ptr<Broker> b, std::shared_ptr<HeldStream> stream, std::chrono::milliseconds bound,
        Resolved found)
      : b_(std::move(b)),
        stream_(std::move(stream)),
        bound_(bound),
        // The sender holds no reference to the relay, so the relay never goes on its thread.
        out_(
            [stream = stream_, bound](std::string_view bytes, bool finish) -> qel::Result<void, RelayError> {
              if (auto r = stream->send(bytes, finish, bound); !r) return std::unexpected(RelayError{r.error().message});
              return {};
            },
            bound,
            [bound] {
              return RelayError{"remote attach send: no room within " + std::to_string(bound.count()) + "ms"};
            }),
        core_(*this, RelayTarget{std::move(found.endpoint), stream_->remote_id_hex(),
                                 found.by_endpoint ? std::optional(found.session) : std::nullopt}) {}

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
      auto e = core_.begin(opener_);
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

  void finish(std::unique_lock<std::mutex>& g, RelayResult e) {
    ended_ = true;
    waiting_.clear();
    draining_ = false;
    drainer_ = {};
    room_.notify_all();
    g.unlock();
    if (!e) {
      // No retry replays this stream: the peer is told it ended, and attaches again.
      (void)send("", true);
      proto::oneline::emit("DISPATCH:" + std::to_string(stream_->id()) + ":Failed(" +
                           proto::text::debug_str(e.error().text) + ")");
    }
    b_->end_connection(cs_);
    stream_->retire();
  }

  // ---- toward the peer ----

  qel::Result<void, RelayError> send(std::string_view bytes, bool finish) override { return out_.send(bytes, finish); }

  // ---- toward the broker ----

  qel::Result<void, RelayError> ask(BrokerAsk req) override {
    std::visit(
        [&]<class Req>(const Req& r) {
          resizing_ = std::is_same_v<Req, msg::ResizeReq>;
          b_->handle(wire::envelope_of(r), cs_);
          resizing_ = false;
        },
        req);
    return {};
  }
  void admitted() override { stale_writers_.clear(); }
  // What the replaced lease's writer still hands on was overtaken by the resume.
  void resuming() override { stale_writers_.push_back(writer_); }

  // ---- the steps ----

  Step step(Item& item) {
    if (auto* d = std::get_if<PeerData>(&item)) return core_.peer_data(d->bytes);
    if (std::holds_alternative<PeerEnd>(item)) return core_.peer_end();
    auto& ev = std::get<Event>(item);
    const bool from_stale =
        std::find(stale_writers_.begin(), stale_writers_.end(), ev.writer) != stale_writers_.end();
    if (from_stale && wire::is<msg::OutputEvent>(ev.env)) return std::nullopt;
    auto read = event_of(ev.env, static_cast<BrokerEvent*>(nullptr));
    if (!read) return std::nullopt;
    if (!*read) return RelayResult(std::unexpected(RelayError{read->error()}));
    writer_ = ev.writer;
    return core_.broker(std::move(**read));
  }

  std::shared_ptr<Broker> b_;
  std::shared_ptr<HeldStream> stream_;
  std::chrono::milliseconds bound_;
  ConnState cs_;

  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Item> waiting_;
  bool draining_ = false;
  std::thread::id drainer_{};
  bool started_ = false;
  bool ended_ = false;

  SendGather<RelayError> out_;

  // Touched only by the running step.
  RelayCore core_;
  std::optional<msg::attach::Request> opener_;
  bool resizing_ = false;
  std::thread::id writer_{};  // the writer of the event being stepped
  std::vector<std::thread::id> stale_writers_;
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
