// The live mailbox link: a loopback TCP listener owned by the process that speaks for
// an endpoint. A sender looks the listener up in the local agent registry, connects,
// writes one frame and half-closes; the listener answers one acknowledgement byte once
// it has handed the message on, and that byte is the only answer that means the
// message was taken. A listener that dies after its read closes without it.
//
// Frame: u32be total length (of what follows), u32be sender length, sender, body.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::live {

using Path = std::filesystem::path;

// Largest total length a receiver accepts (exactly this much is still read).
inline constexpr std::uint32_t kFrameLimit = 16u * 1024u * 1024u;
// A message body is bounded where it enters the node, well under the frame limit.
inline constexpr std::size_t kMaxBodyBytes = 1024u * 1024u;
// Largest sender field a listener takes.
inline constexpr std::size_t kMaxSenderBytes = 4096;
// How long a listener spends on one accepted connection.
inline constexpr std::chrono::milliseconds kReadBudget{2000};
// How long a push waits for the connection.
inline constexpr std::chrono::milliseconds kConnectBudget{2000};
// How long a push waits, after its frame, for the listener to take it.
inline constexpr std::chrono::milliseconds kTakeBudget{2000};
// The listener's answer, sent after the message was handed on.
inline constexpr std::uint8_t kTakenAck = 0x06;

struct Frame {
  std::string sender;
  std::string body;
  bool operator==(const Frame&) const = default;
};

std::vector<std::uint8_t> encode_frame(std::string_view sender, std::string_view body);
qel::Result<Frame, platform::IoError> decode_from_frame(std::span<const std::uint8_t> bytes);

// Total length then the inner frame, each written whole.
qel::Result<void, platform::IoError> write_frame(int fd, std::string_view sender, std::string_view body);
// One frame; `limit` caps the announced total length, and every read waits at most
// until `deadline` (none: blocking reads).
qel::Result<Frame, platform::IoError> read_frame(
    int fd, std::uint32_t limit = kFrameLimit,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace qel::live

namespace qel::store::spool {
class TakeLog;
}  // namespace qel::store::spool

namespace qel::live {

class PerchListener {
 public:
  PerchListener(std::string endpoint_id, Path registry_root, int poll_timeout_ms, platform::Fd sock,
                std::uint16_t port);
  PerchListener(PerchListener&&) noexcept;
  PerchListener& operator=(PerchListener&&) noexcept;
  ~PerchListener();

  const std::string& endpoint_id() const { return endpoint_id_; }
  const Path& registry_root() const { return registry_root_; }
  int poll_timeout_ms() const { return poll_timeout_ms_; }
  std::uint16_t port() const { return port_; }
  int fd() const { return sock_.get(); }
  bool released() const { return released_; }
  // The owner already removed the registry row.
  void set_released() { released_ = true; }
  // Removes its row (unless released) and closes the socket; dropping does the same.
  void close();
  // Removes the row this listener registered, if it is still there.
  void unregister() const;
  // Where the takes of this listener are recorded, opened at the first.
  store::spool::TakeLog& take_log();

 private:
  std::string endpoint_id_;
  Path registry_root_;
  int poll_timeout_ms_ = 0;
  platform::Fd sock_;
  std::uint16_t port_ = 0;
  bool released_ = false;
  std::unique_ptr<store::spool::TakeLog> take_log_;
};

qel::Result<PerchListener, std::string> bind_perch_listener(std::string_view endpoint_id, int poll_timeout_ms);
qel::Result<PerchListener, std::string> bind_perch_listener_for(std::string_view endpoint_id,
                                                                  std::chrono::nanoseconds timeout);
// One poll: at most the poll timeout, at most one frame. Connections from another
// local user are dropped unread; a frame whose sender did not wait for the answer
// (it reset the connection, or never half-closed) is dropped, as the sender took
// its message elsewhere.
std::optional<Frame> serve_perch(PerchListener& listener);
// The same, with `deliver` run on the frame before the answer goes back: a listener
// that dies before it has handed the message on never reports it taken, and one whose
// `deliver` says it could not hand it on (false) resets the sender, who takes the
// message elsewhere; the poll then yields nothing. An answer that may come too late
// for the sender is preceded by a record of the take in the endpoint's spool, which
// keeps the copy the sender then spools from being delivered again.
using FrameSink = std::function<bool(const Frame&)>;
std::optional<Frame> serve_perch(PerchListener& listener, const FrameSink& deliver);
void close_perch_listener(PerchListener& listener);

// The mailbox link that api listen holds: the endpoint's name and perch directory
// with its listener, bound blocking, registered and polled with its wait.
struct ListenPerch {
  std::string endpoint;
  Path perch_dir;
  PerchListener listener;
};
// The wait in whole milliseconds, clamped to 2147483647; the error is the listener's text.
qel::Result<ListenPerch, std::string> bind_perch_timed(std::string_view endpoint, const Path& perch_dir,
                                                       std::chrono::nanoseconds wait);
// Polled every 200 ms.
qel::Result<ListenPerch, std::string> bind_listen_perch(std::string_view endpoint, const Path& perch_dir);

// True when the endpoint's listener took the frame (it acknowledged it once handed
// on); false when there is no listener, it refused, reset, closed without the
// acknowledgement or did not answer in time.
// A frame not taken is reset on the listener, so that a late listener drops it.
bool push_frame(std::string_view endpoint_id, std::string_view sender, std::string_view body,
                const Path& registry_root);
// push_frame to an address the caller has already looked up in the registry.
bool push_frame_to(std::string_view endpoint_id, std::string_view address, std::string_view sender,
                   std::string_view body, const Path& registry_root);

// --- who is on the other end of a loopback connection ---

// One socket of the kernel's TCP table: addresses as 16 bytes (IPv4 as mapped IPv6).
struct SocketRow {
  std::array<std::uint8_t, 16> local{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t remote_port = 0;
  std::uint32_t uid = 0;
};
// Rows of a /proc/net/tcp or tcp6 text; unreadable lines are skipped.
std::vector<SocketRow> parse_socket_table(std::string_view text, bool v6);
// The uid owning the socket whose local end is `peer` and remote end is `self`.
std::optional<std::uint32_t> peer_uid(int connected_fd);

}  // namespace qel::live
