// The broker's network host over the node's mesh host: what `net-*` requests reach
// when the daemon runs with a network. Subscriber seats write into the subscribing
// broker connection through its bounded write.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "daemon/broker/bounded_conn.hpp"
#include "daemon/nethost/net_requests.hpp"
#include "daemon/nethost/pair_host.hpp"
#include "net/host/host.hpp"
#include "platform/result.hpp"

namespace qel::daemon {

// One broker connection as a seat's sink; keyed by the connection itself.
class BoundedConnSink final : public net::nethost::SeatSink {
 public:
  // Shares ownership of the connection, so it stays alive for as long as a seat keeps this sink.
  explicit BoundedConnSink(std::shared_ptr<BoundedConn> conn) : conn_(std::move(conn)) {}
  bool write(const wire::Envelope& env) override;
  bool write_patiently(const wire::Envelope& env) override;
  void give_up() override;
  // An empty `detail` goes to the connection's one-argument form, so the event is logged without a
  // detail.
  void log_lifecycle(std::string_view event, std::string_view detail) override;
  void note_trail(std::string_view note) override;
  // The connection's address, not the sink's: each attach wraps the connection in a new sink,
  // while the release calls know only the `BoundedConn` and pass its address to the host. As the
  // sink holds the connection, that address cannot be reused while the sink lives.
  const void* key() const override { return conn_.get(); }

 private:
  std::shared_ptr<BoundedConn> conn_;
};

// Mostly a thin adapter: calls go to the mesh host, and its structured errors are cut down to
// their message text for the broker. Pairing goes to a separate `PairHost`, and a background
// thread follows membership changes once `watch_membership` is called.
class MeshNetHost final : public NetHost {
 public:
  // `host` must not be null, since the methods use it unchecked. `pairing` may be null:
  // `pair_join` and `pair_meet` then fall back to the base class.
  explicit MeshNetHost(std::shared_ptr<net::nethost::NetHost> host,
                       std::shared_ptr<pairhost::PairHost> pairing = nullptr)
      : host_(std::move(host)), pairing_(std::move(pairing)) {}

  std::string own_node_hex() override;
  proto::json::JsonValue own_addr() override;
  qel::Result<Dialed, std::string> dial(const wire::msg::NodeAddress& addr) override;
  // Returns nothing, so a caller learns no outcome from this call, unlike `dial`, which gives the
  // connection id or an error.
  void submit_dial(const wire::msg::NodeAddress& addr, std::string key_hex) override;
  Dialed dial_loopback() override;
  // The same host call as `open_stream`, with its third argument set to true.
  qel::Result<std::uint64_t, std::string> open_urgent_stream(std::uint64_t conn_id,
                                                             wire::msg::StreamLifetime lifetime) override;
  qel::Result<std::uint64_t, std::string> open_stream(std::uint64_t conn_id,
                                                        wire::msg::StreamLifetime lifetime) override;
  // Goes through `send_on_stream_watched` with an empty callback, so both kinds of send share one
  // path.
  qel::Result<void, std::string> send_on_stream(std::uint64_t stream_id, std::string_view bytes,
                                                  bool finish) override;
  qel::Result<void, std::string> send_on_stream_watched(std::uint64_t stream_id, std::string_view bytes, bool finish,
                                                          const std::function<bool(std::uint64_t, bool)>& taken) override;
  void record_dial_op(wire::msg::Minter minter, std::uint64_t op_id, std::uint64_t conn_id) override;
  void record_open_op(wire::msg::Minter minter, std::uint64_t op_id, std::uint64_t stream_id) override;
  // Looks up what `record_dial_op` stored: minter and operation id together name the entry, so
  // both must match those recorded.
  std::optional<std::uint64_t> conn_for_op(wire::msg::Minter minter, std::uint64_t op_id) override;
  std::optional<std::uint64_t> stream_for_op(wire::msg::Minter minter, std::uint64_t op_id) override;
  std::optional<std::string> conn_op_ended(wire::msg::Minter minter, std::uint64_t op_id) override;
  std::optional<std::string> stream_op_ended(wire::msg::Minter minter, std::uint64_t op_id) override;
  std::optional<std::string> remote_id_hex(std::uint64_t conn_id) override;
  proto::json::JsonValue remote_addr(std::uint64_t conn_id) override;
  std::uint64_t conn_count() override;
  std::pair<std::uint64_t, std::uint64_t> stream_counts() override;
  std::vector<wire::msg::NetStreamInfo> list_streams() override;
  // `wait` is a span, turned into a steady-clock deadline when the call starts; a change of the
  // wall clock does not stretch or shorten it.
  std::optional<std::uint64_t> wait_stream_arrival(std::uint64_t after, std::chrono::milliseconds wait) override;
  // Keeps two cases apart: an error means the host does not hold the stream, while a success
  // holding nullopt means it is held but has no opener to name.
  qel::Result<std::optional<std::string>, std::string> stream_opener(std::uint64_t stream_id) override;
  // Cut to whole milliseconds, not rounded: a quiet time of 1999 microseconds would read as 1 ms.
  // Nullopt is passed on when the host has no figure for the stream.
  std::optional<std::chrono::milliseconds> stream_conn_quiet(std::uint64_t stream_id) override;
  void take_streams(net::nethost::TakeStream take) override { host_->set_stream_taker(std::move(take)); }
  bool retire_stream(std::uint64_t stream_id) override;
  bool retire_stream_terminal(std::uint64_t stream_id) override;
  bool reset_unfinished_stream(std::uint64_t stream_id) override { return host_->reset_unfinished_stream(stream_id); }
  bool holds_stream(std::uint64_t stream_id) override { return host_->holds_stream(stream_id); }
  qel::Result<void, std::string> attach_stream_subscriber(std::uint64_t stream_id, std::shared_ptr<BoundedConn> conn,
                                                            std::uint64_t from_seq) override;
  bool release_stream_subscriber(std::uint64_t stream_id, const BoundedConn& conn) override;
  // Uses the host's drop call rather than its release call and reports nothing back, so an exiting
  // subscriber has no result to check.
  void release_subscriber_on_exit(std::uint64_t stream_id, const BoundedConn& conn) override;
  qel::Result<void, std::string> attach_presence_subscriber(std::shared_ptr<BoundedConn> conn,
                                                              std::uint64_t from_seq) override;
  void release_presence_subscriber(const BoundedConn& conn) override;
  wire::msg::PairJoinReply pair_join(const std::string& subnet, const std::string& code,
                                     const std::optional<wire::msg::NodeAddress>& responder) override;
  qel::Result<wire::msg::NodeAddress, wire::msg::PairJoinReply> pair_meet(const std::string& subnet,
                                                                           bool verbose) override;

  std::vector<std::string> local_addrs() override { return host_->local_addrs(); }
  // Stops the host only; the membership thread gets its stop request when this object is
  // destroyed.
  void stop() override { host_->stop(); }

  net::nethost::NetHost& host() { return *host_; }
  // From now until this goes: each change to this node's subnets or roster closes the
  // connections of the peers it removed.
  void watch_membership();

 private:
  // Shared because the membership thread captures its own copy: a pass already running can go on
  // using the host until the thread ends.
  std::shared_ptr<net::nethost::NetHost> host_;
  std::shared_ptr<pairhost::PairHost> pairing_;
  // Destroying a `std::jthread` requests stop and then joins, so destruction waits for a
  // membership pass in progress. Members are destroyed in reverse order, so a field declared below
  // this one would be gone while the thread still runs.
  std::jthread membership_watch_;  // last: stopped before the host goes
};

// Binds the node endpoint with the node key and starts the host for the broker.
qel::Result<std::shared_ptr<NetHost>, std::string> start_mesh_host(bool relays_disabled,
                                                                   net::nethost::SeedProofs proofs);

}  // namespace qel::daemon
