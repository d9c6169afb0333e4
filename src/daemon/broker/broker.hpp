// The broker: the daemon's server on the broker pipe. One accept thread, one
// "broker-conn" thread per connection, requests handled strictly one at a time per
// connection through a table of handlers keyed by the exact kind text. Handlers are
// registered by request record: the record names the kind, and its payload is read
// before the handler runs.
//
// Each piece of broker state that a group of handlers owns (the session table, the op
// ledger, the network host, ...) lives in the component that group registers; the
// server itself holds only the listener, the handler table and the live count.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/bounded_conn.hpp"
#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"

namespace qel::daemon {

class Broker;

// What one connection owns; dropped in its tail.
struct ConnState {
  std::shared_ptr<BoundedConn> conn;
  std::vector<std::uint64_t> attached_sessions;  // duplicates kept
  std::vector<std::uint64_t> stream_subscriptions;
  std::vector<std::uint64_t> conn_bound_streams;
  // The durable streams it opened and has not retired: reset when it goes unfinished.
  std::vector<std::uint64_t> opened_streams;
  bool presence_subscribed = false;
};

using Handler = std::function<void(Broker&, const wire::Envelope&, ConnState&)>;
// Answers a payload that does not read as the request's record.
using Unreadable = std::function<void(Broker&, ConnState&, const proto::json::Error&)>;

// How a request kind is served besides its handler.
struct Route {
  // When it returns true the kind is answered as unknown, as by a daemon that
  // predates it (tests play such daemons).
  std::function<bool()> withheld{};
  // Default: the error "bad {kind} payload: {message}".
  Unreadable unreadable{};
};
// Runs in a connection's tail, in registration order.
using TailStep = std::function<void(Broker&, ConnState&)>;

// A group of handlers with the state they share (sessions, network, ...).
class BrokerComponent {
 public:
  virtual ~BrokerComponent() = default;
};

class Broker {
 public:
  // Binds the listener on `pipe_name`.
  static qel::Result<std::shared_ptr<Broker>, platform::IoError> make(std::string pipe_name);

  // Stops and joins every connection thread.
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Accepts until accepting fails; each connection on a thread of the broker's own.
  platform::IoError accept_loop(std::shared_ptr<Broker> self);
  // Serves one accepted connection to its end (hello, request loop, tail).
  qel::Result<void, platform::IoError> serve_connection(platform::LocalStream stream);

  // Registration happens before the accept loop starts. `handler` is called as
  // handler(broker, record, conn) with the request's record read from the payload
  // (a bare request has no payload to read).
  template <wire::Kinded Req, class H>
  void on(H handler, Route route = {}) {
    auto unreadable = std::move(route.unreadable);
    add(Req::kind, std::move(route.withheld),
        [handler = std::move(handler), unreadable](Broker& b, const wire::Envelope& env, ConnState& cs) {
          if constexpr (wire::BareRecord<Req>) {
            handler(b, Req{}, cs);
          } else {
            auto req = wire::read_payload<Req>(env);
            if (req) return handler(b, *req, cs);
            if (unreadable) return unreadable(b, cs, req.error());
            reject_payload(cs, Req::kind, req.error());
          }
        });
  }
  void on_tail(TailStep step);
  // One request as a connection's loop serves it (an unknown kind is answered so), and
  // the tail of a connection that ends; for a connection held inside this process.
  void handle(const wire::Envelope& env, ConnState& cs);
  void end_connection(ConnState& cs);
  template <class C>
  C& component() {
    std::lock_guard g(components_mu_);
    auto& slot = components_[typeid(C).name()];
    if (!slot) slot = std::make_unique<C>();
    return static_cast<C&>(*slot);
  }

  const std::string& pipe_name() const { return pipe_name_; }
  std::uint64_t live_connections() const { return live_.load(); }
  // Stops accepting (the accept loop returns).
  void shutdown();
  // Stops accepting, shuts every open connection down and waits for their threads
  // (one of them calling it skips itself).
  void stop();
  // Raised once the broker stops: a handler that waits gives up on it.
  std::stop_token stopping() const { return conns_.token(); }

 private:
  struct Entry {
    Handler handler;
    std::function<bool()> withheld;
  };
  Broker() = default;
  void add(std::string_view kind, std::function<bool()> withheld, Handler h);
  static void reject_payload(ConnState& cs, std::string_view kind, const proto::json::Error& e);
  std::string pipe_name_;
  std::optional<platform::LocalListener> listener_;
  std::map<std::string, Entry, std::less<>> handlers_;
  std::vector<TailStep> tail_;
  std::mutex components_mu_;
  std::map<std::string, std::unique_ptr<BrokerComponent>> components_;
  std::atomic<std::uint64_t> live_{0};
  // Last, so its threads are joined while everything they use is still here.
  platform::threads::Crew conns_;
};

namespace broker {
// Sends {1, "error", {message}}; a failed write is ignored (the connection is retired).
void send_error(BoundedConn& conn, std::string message);
void send(BoundedConn& conn, const wire::Envelope& env);
// "bad {kind} payload: {message}"
std::string bad_payload(std::string_view kind, std::string_view message);
}  // namespace broker

}  // namespace qel::daemon
