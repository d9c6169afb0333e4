#include "daemon/broker/broker.hpp"

#include <stop_token>
#include <thread>

#include "client/ipc.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_session.hpp"
#include "platform/threads.hpp"

namespace qel::daemon {

qel::Result<std::shared_ptr<Broker>, platform::IoError> Broker::make(std::string pipe_name) {
  auto l = client::ipc::bind_local_listener(pipe_name);
  if (!l) return std::unexpected(l.error());
  std::shared_ptr<Broker> b(new Broker());
  b->pipe_name_ = std::move(pipe_name);
  b->listener_.emplace(std::move(*l));
  return b;
}

void Broker::add(std::string_view kind, std::function<bool()> withheld, Handler h) {
  handlers_[std::string(kind)] = Entry{std::move(h), std::move(withheld)};
}

void Broker::reject_payload(ConnState& cs, std::string_view kind, const proto::json::Error& e) {
  broker::send_error(*cs.conn, broker::bad_payload(kind, e.text()));
}
void Broker::on_tail(TailStep step) { tail_.push_back(std::move(step)); }

void Broker::handle(const wire::Envelope& env, ConnState& cs) {
  auto it = handlers_.find(env.kind);
  if (it == handlers_.end() || (it->second.withheld && it->second.withheld())) {
    broker::send_error(*cs.conn, "unknown command kind " + env.kind);
    return;
  }
  it->second.handler(*this, env, cs);
}

void Broker::end_connection(ConnState& cs) {
  for (auto& step : tail_) step(*this, cs);
  cs = ConnState{};
}
void Broker::shutdown() { listener_->shutdown(); }

void Broker::stop() {
  shutdown();
  conns_.stop();
  conns_.join();
}

Broker::~Broker() { stop(); }

platform::IoError Broker::accept_loop(std::shared_ptr<Broker> self) {
  // `self` keeps the broker for the loop; its connection threads are joined before it goes.
  return platform::threads::serve_each(*listener_, conns_, "broker-conn",
                                       [b = self.get()](platform::LocalStream stream, std::stop_token) {
                                         (void)b->serve_connection(std::move(stream));
                                       });
}

qel::Result<void, platform::IoError> Broker::serve_connection(platform::LocalStream stream) {
  ++live_;
  ConnState cs;
  cs.conn = BoundedConn::make(stream, broker::write_deadline());
  cs.conn->note_trail("role=brain");
  if (auto h = client::ipc::expect_hello(stream, wire::Role::Brain); !h) {
    cs.conn.reset();
    --live_;
    return std::unexpected(h.error());
  }
  for (;;) {
    auto env = client::ipc::read_envelope(stream);
    if (!env) break;
    handle(*env, cs);
  }
  end_connection(cs);
  --live_;
  return {};
}

namespace broker {

void send_error(BoundedConn& conn, std::string message) { (void)conn.write(wire::msg::error_event(std::move(message))); }

void send(BoundedConn& conn, const wire::Envelope& env) { (void)conn.write(env); }

std::string bad_payload(std::string_view kind, std::string_view message) {
  return "bad " + std::string(kind) + " payload: " + std::string(message);
}

}  // namespace broker
}  // namespace qel::daemon
