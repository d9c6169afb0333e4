// Frames, envelopes and the hello on every local pipe of the daemon.
//
// A frame is a u32 big-endian length (at most 16 MiB) and that many bytes of one
// compact JSON Envelope. The first frame of a connection is the caller's Hello.
#pragma once

#include <span>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "wire/local/envelope.hpp"

namespace qel::client::ipc {

inline constexpr std::size_t max_frame = 16u * 1024u * 1024u;

using platform::IoError;
using platform::LocalListener;
using platform::LocalStream;

qel::Result<void, IoError> write_envelope(const LocalStream& s, const wire::Envelope& env);
qel::Result<wire::Envelope, IoError> read_envelope(const LocalStream& s);

// Frames a body that is already written (the writer's size check included).
qel::Result<void, IoError> write_frame(const LocalStream& s, std::string_view body);
// Several small frames in one write, so that the reader wakes once for all of them.
qel::Result<void, IoError> write_envelopes(const LocalStream& s, std::span<const wire::Envelope> envs);

qel::Result<void, IoError> send_hello(const LocalStream& s, wire::Role role);
// Reads and checks the opening frame; the server never answers it.
qel::Result<wire::Hello, IoError> expect_hello(const LocalStream& s, wire::Role expected);

// Every wait of this process on its daemon's sockets, from the connect and the hello to
// the last answer, is bounded by time without progress: a call that has moved nothing
// for `daemon_quiet_bound` asks whether the daemon lives (its process is not stopped and
// its seed pipe answers a ping within `daemon_check_bound`), waits on while it does, and
// ends with the daemon's silence when it does not. The commands' processes bind their
// waits so; the daemon's own (itself, its brain) do not, since they wait on themselves.
void bound_daemon_waits(bool on);
inline constexpr std::chrono::seconds daemon_quiet_bound{10};
inline constexpr std::chrono::seconds daemon_check_bound{5};

// A daemon that took a connection and does not answer, as this process found it last;
// while it holds (that process is still stopped, or the finding is younger than the
// quiet bound) every connect to the daemon fails at once with the same words, so a
// command that meets it ends within one bound whatever else it would have asked.
struct DaemonSilence {
  std::uint32_t pid = 0;  // 0: not known
  bool stopped = false;   // the process was stopped (by a signal or a tracer)
  std::string words;      // what the user is told, with what to do
};
std::optional<DaemonSilence> daemon_silence();

qel::Result<LocalListener, IoError> bind_local_listener(std::string_view name);
qel::Result<LocalStream, IoError> connect_local_socket(std::string_view name);
// Connect, then the hello as brain; a failed hello write closes the stream.
qel::Result<LocalStream, IoError> dial_local_server(std::string_view name);

// One request and its one reply frame, on a connection of its own.
qel::Result<wire::Envelope, IoError> ask(std::string_view pipe, const wire::Envelope& env);
// A request without a reply: after the frame our side is closed and the call waits for
// the daemon to hang up, which it does only once it has served the frame. So a caller's
// next request, on its own connection, never overtakes this one.
qel::Result<void, IoError> tell(std::string_view pipe, const wire::Envelope& env);

}  // namespace qel::client::ipc
