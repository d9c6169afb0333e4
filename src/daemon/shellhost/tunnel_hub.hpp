// The tunnel pipe: byte tunnels between an owner endpoint and its shell instance.
// A tunnel is one stream pair on the node's loopback connection (the node connected
// to itself), so both ends live on this node; the hub remembers which pair belongs to
// which instance, and relays sends and receives between clients and the streams.
// Nothing is persisted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>

#include "platform/io_error.hpp"
#include "client/shell/tunnel_client.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_tunnel.hpp"

namespace qel::daemon::tunnelhub {

inline constexpr std::size_t kTunnelRingChunks = 256;

// What the tunnel pipe needs of the network host's streams.
class TunnelNet {
 public:
  virtual ~TunnelNet() = default;
  // A new stream on the loopback connection: (opening end, accepting end).
  virtual qel::Result<std::pair<std::uint64_t, std::uint64_t>, std::string> open_loopback_pair() = 0;
  // How many received chunks a stream keeps buffered; an unknown id is ignored.
  virtual void set_stream_ring_limit(std::uint64_t stream, std::size_t chunks) = 0;
  // Writes the bytes to the stream (its peer receives them); `finish` ends sending.
  virtual qel::Result<void, std::string> send_on_stream(std::uint64_t stream, std::string_view bytes,
                                                          bool finish) = 0;
  // None for an unknown stream; else every buffered byte in order and whether the
  // other end has finished. Never waits.
  virtual std::optional<std::pair<std::string, bool>> drain_stream(std::uint64_t stream) = 0;
  // The end goes with what it holds: later sends to it and drains of it find no stream.
  virtual void close_stream(std::uint64_t stream) = 0;
};

// Stream pairs held in this process: the loopback connection's behaviour without a
// network. A send into a full ring waits for the reader up to `send_bound`, then
// fails (the sender is not told: tunnel sends are fire-and-forget).
class LocalLoopbackStreams final : public TunnelNet {
 public:
  explicit LocalLoopbackStreams(std::chrono::milliseconds send_bound = std::chrono::seconds(10))
      : send_bound_(send_bound) {}
  qel::Result<std::pair<std::uint64_t, std::uint64_t>, std::string> open_loopback_pair() override;
  void set_stream_ring_limit(std::uint64_t stream, std::size_t chunks) override;
  qel::Result<void, std::string> send_on_stream(std::uint64_t stream, std::string_view bytes, bool finish) override;
  std::optional<std::pair<std::string, bool>> drain_stream(std::uint64_t stream) override;
  void close_stream(std::uint64_t stream) override;

 private:
  struct End {
    std::uint64_t peer = 0;
    std::deque<std::string> chunks;  // received
    std::size_t limit = 4096;
    bool peer_finished = false;  // the peer finished sending to this end
    bool finished = false;       // this end finished sending
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, End> ends_;
  std::uint64_t next_ = 1;
  std::chrono::milliseconds send_bound_;
};

struct TunnelEntry {
  std::string token;
  std::uint64_t owner_stream = 0;
  std::uint64_t shell_stream = 0;
};

struct TunnelHub {
  std::mutex mu;
  std::map<std::string, TunnelEntry, std::less<>> entries;  // "owner/shell"
};

// Each gives the tunnel the hub no longer keeps (the one replaced, the one dropped),
// whose streams are the caller's to close.
std::optional<TunnelEntry> register_tunnel(TunnelHub& hub, std::string_view owner, std::string_view shell_id,
                                           std::string token, std::uint64_t owner_stream, std::uint64_t shell_stream);
std::optional<std::uint64_t> lookup_tunnel_end(TunnelHub& hub, std::string_view owner, std::string_view shell_id,
                                               wire::msg::TunnelEnd end, std::string_view token);
std::optional<TunnelEntry> forget_tunnel(TunnelHub& hub, std::string_view owner, std::string_view shell_id);

// ---- daemon side; `net` is null when the daemon runs without a network host ----

void serve_tunnel_socket(platform::LocalStream stream, TunnelHub& hub, TunnelNet* net);
// One thread per connection until accepting fails (or `stop` shuts the listener); the
// open connections are then shut and their threads joined before it returns.
void accept_loop(platform::LocalListener& listener, std::shared_ptr<TunnelHub> hub, std::shared_ptr<TunnelNet> net,
                 std::stop_token stop = {});
// Binds the pipe and accepts until binding or accepting fails, without a message, or
// once `stop` is requested (which shuts the listener, and so the connections).
void accept_tunnel_clients(std::string pipe_name, std::shared_ptr<TunnelHub> hub, std::shared_ptr<TunnelNet> net,
                           std::stop_token stop = {});

}  // namespace qel::daemon::tunnelhub
