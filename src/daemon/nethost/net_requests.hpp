// The broker's network requests: status, dials, stream open/send/opener/retire, the
// stream list, and the stream and presence subscriptions. Local clients never touch
// the network layer; they ask the broker, which lends them its network host.
//
// A broker bound without a network host answers `net-status` with enabled false and
// every other kind with its "net disabled" error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/broker/bounded_conn.hpp"
#include "daemon/broker/broker.hpp"
#include "net/host/streams.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/local/minter.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"
#include "wire/local/node_address.hpp"

namespace qel::daemon {

// What the broker asks of the node's network host. Failures are display texts.
class NetHost {
 public:
  virtual ~NetHost() = default;

  struct Dialed {
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
  };

  virtual std::string own_node_hex() = 0;
  // This node's address as JSON; null when it cannot be converted.
  virtual proto::json::JsonValue own_addr() = 0;

  virtual qel::Result<Dialed, std::string> dial(const wire::msg::NodeAddress& addr) = 0;
  virtual void submit_dial(const wire::msg::NodeAddress& addr, std::string key_hex) = 0;
  virtual Dialed dial_loopback() = 0;
  virtual qel::Result<std::uint64_t, std::string> open_stream(std::uint64_t conn_id,
                                                                wire::msg::StreamLifetime lifetime) = 0;
  // One whose bytes go before the connection's bulk (a message's).
  virtual qel::Result<std::uint64_t, std::string> open_urgent_stream(std::uint64_t conn_id,
                                                                       wire::msg::StreamLifetime lifetime) {
    return open_stream(conn_id, lifetime);
  }
  virtual qel::Result<void, std::string> send_on_stream(std::uint64_t stream_id, std::string_view bytes,
                                                          bool finish) = 0;
  // The same, telling `taken` how many of the bytes the peer has taken as the write moves;
  // `taken` answering false (its asker is gone untold of the whole) cuts the write.
  virtual qel::Result<void, std::string> send_on_stream_watched(std::uint64_t stream_id, std::string_view bytes,
                                                                  bool finish,
                                                                  const std::function<bool(std::uint64_t, bool)>& taken) {
    (void)taken;
    return send_on_stream(stream_id, bytes, finish);
  }

  virtual void record_dial_op(wire::msg::Minter minter, std::uint64_t op_id, std::uint64_t conn_id) = 0;
  virtual void record_open_op(wire::msg::Minter minter, std::uint64_t op_id, std::uint64_t stream_id) = 0;
  virtual std::optional<std::uint64_t> conn_for_op(wire::msg::Minter minter, std::uint64_t op_id) = 0;
  virtual std::optional<std::uint64_t> stream_for_op(wire::msg::Minter minter, std::uint64_t op_id) = 0;
  // Why the op's connection or stream is held no more, when this host held it.
  virtual std::optional<std::string> conn_op_ended(wire::msg::Minter, std::uint64_t) { return std::nullopt; }
  virtual std::optional<std::string> stream_op_ended(wire::msg::Minter, std::uint64_t) { return std::nullopt; }

  virtual std::optional<std::string> remote_id_hex(std::uint64_t conn_id) = 0;
  // Null when the connection is unknown or its address cannot be converted.
  virtual proto::json::JsonValue remote_addr(std::uint64_t conn_id) = 0;
  virtual std::uint64_t conn_count() = 0;
  // (streams held, streams whose subscriber seat is taken)
  virtual std::pair<std::uint64_t, std::uint64_t> stream_counts() = 0;
  virtual std::vector<wire::msg::NetStreamInfo> list_streams() = 0;
  // The count of peers' streams that have brought bytes, once past `after` or after
  // `wait`; none where the host cannot tell (the caller then asks on a timer).
  virtual std::optional<std::uint64_t> wait_stream_arrival(std::uint64_t, std::chrono::milliseconds) {
    return std::nullopt;
  }
  // Unknown stream: "no such stream {}"; otherwise the opener, or none yet.
  virtual qel::Result<std::optional<std::string>, std::string> stream_opener(std::uint64_t stream_id) = 0;
  // Since the stream's connection last heard the peer; none where unknown.
  virtual std::optional<std::chrono::milliseconds> stream_conn_quiet(std::uint64_t) { return std::nullopt; }
  // Peers' streams are first offered to `take` (a host that cannot offer them ignores it).
  virtual void take_streams(net::nethost::TakeStream) {}
  virtual bool retire_stream(std::uint64_t stream_id) = 0;
  virtual bool retire_stream_terminal(std::uint64_t stream_id) = 0;
  // A stream this node opened and has not finished, whose opener went: reset on the wire
  // and retired for good; false for any other stream (a host that cannot says false).
  virtual bool reset_unfinished_stream(std::uint64_t) { return false; }
  // Whether the stream is still held (a host that cannot tell says it is).
  virtual bool holds_stream(std::uint64_t) { return true; }

  virtual qel::Result<void, std::string> attach_stream_subscriber(std::uint64_t stream_id,
                                                                    std::shared_ptr<BoundedConn> conn,
                                                                    std::uint64_t from_seq) = 0;
  virtual bool release_stream_subscriber(std::uint64_t stream_id, const BoundedConn& conn) = 0;
  virtual void release_subscriber_on_exit(std::uint64_t stream_id, const BoundedConn& conn) = 0;
  // Busy: "presence subscriber busy: prior subscriber still draining".
  virtual qel::Result<void, std::string> attach_presence_subscriber(std::shared_ptr<BoundedConn> conn,
                                                                      std::uint64_t from_seq) = 0;
  virtual void release_presence_subscriber(const BoundedConn& conn) = 0;

  // Pairing as the joiner, each one outcome; a host that cannot pair says so.
  virtual wire::msg::PairJoinReply pair_join(const std::string& subnet, const std::string& code,
                                             const std::optional<wire::msg::NodeAddress>& responder);
  virtual qel::Result<wire::msg::NodeAddress, wire::msg::PairJoinReply> pair_meet(const std::string& subnet,
                                                                                   bool verbose);

  // The bound UDP sockets' addresses ("addr:port"); none for a host that binds none.
  virtual std::vector<std::string> local_addrs() { return {}; }
  // Closes every connection and ends the host's threads; safe to repeat. A host with
  // none has nothing to stop.
  virtual void stop() {}
};

// The broker's network host; it may arrive after the accept loop started (a bind
// retried later), so every request takes its own reference under the lock.
class NetHostSlot {
 public:
  NetHostSlot& operator=(std::shared_ptr<NetHost> h) {
    std::lock_guard g(mu_);
    host_ = std::move(h);
    return *this;
  }
  std::shared_ptr<NetHost> load() const {
    std::lock_guard g(mu_);
    return host_;
  }
  explicit operator bool() const { return static_cast<bool>(load()); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<NetHost> host_;
};

struct NetComponent : BrokerComponent {
  NetHostSlot host;  // empty: bound without a network host
};

namespace nethost {

inline constexpr std::string_view kNetDisabledLong = "net disabled: this broker was bound without a network host";
inline constexpr std::string_view kNetDisabled = "net disabled";

// The broker's network host as it is now; none when bound without one.
inline std::shared_ptr<NetHost> host_of(Broker& b) { return b.component<NetComponent>().host.load(); }

// Registers every network and subscription kind and the connection tail that
// releases subscriptions and connection-bound streams. `host` may be none.
void register_net_handlers(Broker& b, std::shared_ptr<NetHost> host = nullptr);

// The tail step on its own: subscriptions, then connection-bound streams, then the
// durable streams it opened and did not finish, then the presence seat. Does nothing
// without a network host.
void release_net_on_close(Broker& b, ConnState& cs);

}  // namespace nethost
}  // namespace qel::daemon
