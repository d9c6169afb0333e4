#include "brain/attach/attach_relay.hpp"

#include <type_traits>
#include <variant>

#include "brain/attach/stream_sender.hpp"
#include "client/brain_requests.hpp"
#include "platform/clock.hpp"
#include "wire/local/msg_net.hpp"

namespace qel::brain::attach {

namespace msg = wire::msg;
using client::BrokerClient;
using client::rattach::BrokerAsk;
using client::rattach::BrokerEvent;
using client::rattach::RelayResult;
using client::rattach::Step;
using platform::IoError;

std::vector<msg::AttachClientPolicy> attach_client_policies() { return wire::version::attach_client_policies(); }

std::optional<std::uint64_t> session_for_endpoint(BrokerClient& b, std::string_view endpoint) {
  auto l = client::list_sessions(b);
  if (!l) return std::nullopt;
  for (const auto& s : l->sessions)
    if (s.endpoint == endpoint) return s.session_id;
  return std::nullopt;
}

namespace {

template <class T, class V>
struct OneOf;
template <class T, class... Ts>
struct OneOf<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

RelayError error_of(const IoError& e) { return RelayError{e.text}; }

class Relay final : private client::rattach::RelayPort {
 public:
  Relay(AttachCall& call, BrokerClient send)
      : c_(call),
        out_(std::move(send), call.stream_id),
        core_(*this, {call.endpoint, call.peer,
                      call.found_by_endpoint ? std::optional(call.session_id) : std::nullopt}) {}

  RelayResult run() {
    std::optional<msg::attach::Request> opener;
    if (c_.first)
      if (auto* req = std::get_if<msg::attach::Request>(&c_.first->v)) opener = *req;
    if (auto e = core_.begin(opener)) return std::move(*e);
    for (;;) {
      // The core keeps the output's sequence: the connection hands on every output.
      c_.conn.output_first_pending = true;
      auto in = c_.conn.await_reply(std::nullopt);
      if (auto e = in ? on_inbound(*in) : core_.broken(in.error().text)) return std::move(*e);
    }
  }

 private:
  qel::Result<void, RelayError> send(std::string_view bytes, bool finish) override {
    if (auto r = out_.send(bytes, finish); !r) return std::unexpected(error_of(r.error()));
    return {};
  }
  qel::Result<void, RelayError> ask(BrokerAsk req) override {
    auto r = std::visit([&](const auto& q) { return c_.conn.request(q); }, req);
    if (!r) return std::unexpected(error_of(r.error()));
    return {};
  }

  Step on_inbound(client::BrokerInbound& in) {
    if (auto* o = std::get_if<client::InboundOutput>(&in)) return core_.broker(std::move(o->event));
    if (auto* d = std::get_if<client::InboundStreamData>(&in)) {
      if (d->event.stream_id != c_.stream_id) return std::nullopt;
      return core_.peer_data(d->data);
    }
    if (auto* e = std::get_if<msg::NetStreamEof>(&in)) {
      if (e->stream_id != c_.stream_id) return std::nullopt;
      return core_.peer_end();
    }
    return std::visit(
        [&]<class T>(T& v) -> Step {
          if constexpr (OneOf<T, BrokerEvent>::value) return core_.broker(BrokerEvent(std::move(v)));
          else return std::nullopt;
        },
        in);
  }

  AttachCall& c_;
  StreamSender out_;
  client::rattach::RelayCore core_;
};

}  // namespace

qel::Result<AttachEnd, RelayError> serve_attach(AttachCall& call) {
  if (auto s = client::net_stream_subscribe(call.conn, call.stream_id, call.floor_seq); !s)
    return std::unexpected(error_of(s.error()));
  auto send = BrokerClient::connect(call.pipe, platform::clock::now_ms());
  if (!send) return std::unexpected(error_of(send.error()));
  Relay r(call, std::move(*send));
  return r.run();
}

}  // namespace qel::brain::attach
