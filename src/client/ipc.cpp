#include "client/ipc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"


namespace qel::client::ipc {

using platform::IoKind;
using platform::io_error;

namespace {
constexpr std::size_t kOneWriteFrame = 16 * 1024;

void append_frame(std::string& out, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  out.append(len, 4);
  out.append(body);
}
}  // namespace

qel::Result<void, IoError> write_frame(const LocalStream& s, std::string_view body) {
  if (body.size() > max_frame) {
    // Only the length goes out: the reader refuses it by its size, as we do, instead of
    // hearing the end of the connection with no word why. Its body is never sent.
    const auto told = static_cast<std::uint32_t>(std::min<std::size_t>(body.size(), UINT32_MAX));
    const std::uint8_t head[4] = {static_cast<std::uint8_t>(told >> 24), static_cast<std::uint8_t>(told >> 16),
                                  static_cast<std::uint8_t>(told >> 8), static_cast<std::uint8_t>(told)};
    (void)s.write_all(std::span<const std::uint8_t>(head, 4));
    return std::unexpected(io_error(IoKind::InvalidData, "frame too large: " + std::to_string(body.size()) + " bytes"));
  }
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // A small frame goes out in one write, so that the reader wakes once for all of it;
  // a big one is not worth copying for the saved call.
  if (body.size() <= kOneWriteFrame) {
    std::string whole;
    whole.reserve(4 + body.size());
    append_frame(whole, body);
    return s.write_all(whole);
  }
  if (auto r = s.write_all(std::span<const std::uint8_t>(len, 4)); !r) return r;
  return s.write_all(body);
}

qel::Result<void, IoError> write_envelope(const LocalStream& s, const wire::Envelope& env) {
  return write_frame(s, wire::write_envelope(env));
}

qel::Result<void, IoError> write_envelopes(const LocalStream& s, std::span<const wire::Envelope> envs) {
  std::string whole;
  for (const auto& env : envs) {
    auto body = wire::write_envelope(env);
    if (whole.size() + body.size() > kOneWriteFrame) {
      // Too big to be worth the copy: what is gathered goes first, then this one alone.
      if (!whole.empty())
        if (auto r = s.write_all(std::exchange(whole, {})); !r) return r;
      if (auto r = write_frame(s, body); !r) return r;
      continue;
    }
    append_frame(whole, body);
  }
  if (whole.empty()) return {};
  return s.write_all(whole);
}

qel::Result<wire::Envelope, IoError> read_envelope(const LocalStream& s) {
  std::uint8_t len[4];
  if (auto r = s.read_exact(len); !r) return std::unexpected(r.error());
  std::uint32_t n = (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) |
                    (std::uint32_t(len[2]) << 8) | std::uint32_t(len[3]);
  if (n > max_frame)
    return std::unexpected(io_error(IoKind::InvalidData, "frame too large: " + std::to_string(n) + " bytes"));
  std::vector<std::uint8_t> body(n, 0);
  if (auto r = s.read_exact(body); !r) return std::unexpected(r.error());
  auto env = wire::read_envelope(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!env) return std::unexpected(io_error(IoKind::InvalidData, env.error().text()));
  return std::move(*env);
}

qel::Result<void, IoError> send_hello(const LocalStream& s, wire::Role role) {
  return write_envelope(s, wire::hello_envelope(role));
}

qel::Result<wire::Hello, IoError> expect_hello(const LocalStream& s, wire::Role expected) {
  auto env = read_envelope(s);
  if (!env) return std::unexpected(env.error());
  if (!wire::is<wire::Hello>(*env))
    return std::unexpected(io_error(IoKind::InvalidData, "expected hello frame, got kind " + env->kind));
  auto hello = wire::read_hello(env->payload);
  if (!hello) return std::unexpected(io_error(IoKind::InvalidData, hello.error().text()));
  if (hello->protocol_version < wire::min_supported_version)
    return std::unexpected(io_error(IoKind::InvalidData,
                                    "peer protocol version " + std::to_string(hello->protocol_version) +
                                        " below minimum supported " + std::to_string(wire::min_supported_version)));
  if (hello->role != expected)
    return std::unexpected(io_error(IoKind::InvalidData, "expected peer role " +
                                                             std::string(wire::role_display(expected)) + ", got " +
                                                             std::string(wire::role_display(hello->role))));
  return *hello;
}

qel::Result<LocalListener, IoError> bind_local_listener(std::string_view name) {
  return LocalListener::bind(name);
}

namespace {

std::atomic<bool> g_bounded{false};
// Set while this thread checks the daemon: the check's own connection is bounded by
// its own time-out, and judges nothing.
thread_local bool t_checking = false;

struct Finding {
  DaemonSilence silence;
  std::chrono::steady_clock::time_point at;
};
std::mutex g_found_mu;
std::optional<Finding> g_found;

bool still_holds(const Finding& f) {
  if (f.silence.stopped) return platform::proc::is_stopped(f.silence.pid);
  return std::chrono::steady_clock::now() - f.at < daemon_quiet_bound;
}

// The process that serves the home: the socket's own peer where known, else the one
// daemon.pid names when it serves this home.
std::uint32_t daemon_pid(pid_t peer) {
  if (peer > 0) return static_cast<std::uint32_t>(peer);
  auto recorded = recorded_daemon_pid();
  return recorded && serves_home(*recorded) ? *recorded : 0;
}

IoError silence_error(const DaemonSilence& s) {
  IoError e = io_error(IoKind::TimedOut, s.words);
  e.os_code = ETIMEDOUT;
  return e;
}

// Whether the daemon lives: its process is not stopped and its seed pipe answers.
std::optional<IoError> judge_daemon(pid_t peer) {
  const std::uint32_t pid = daemon_pid(peer);
  bool stopped = pid != 0 && platform::proc::is_stopped(pid);
  if (!stopped) {
    t_checking = true;
    auto pong = seedmap::ping_within(seed_socket_name(), daemon_check_bound);
    t_checking = false;
    if (pong) return std::nullopt;
    stopped = pid != 0 && platform::proc::is_stopped(pid);
  }
  DaemonSilence s{pid, stopped, silent_daemon_text(pid, stopped)};
  IoError e = silence_error(s);
  std::lock_guard g(g_found_mu);
  g_found = Finding{std::move(s), std::chrono::steady_clock::now()};
  return e;
}

std::shared_ptr<const platform::Patience> patience() {
  if (!g_bounded.load(std::memory_order_relaxed) || t_checking) return nullptr;
  static const auto bound = std::make_shared<const platform::Patience>(
      platform::Patience{std::chrono::duration_cast<std::chrono::milliseconds>(daemon_quiet_bound), judge_daemon});
  return bound;
}

// A directory the state home points at (its record, or where the process daemon.pid
// names listens) is used only when it is this user's own: root included, since its
// elevated copies are given their user's directory as their own runtime directory, not
// through the home. Nothing is sent before the listener's uid is checked too.
qel::Result<LocalStream, IoError> connect_pointed(const std::string& dir, std::string_view name,
                                                  std::string_view pointer) {
  const uid_t me = ::geteuid();
  auto refuse = [&](const std::string& whose) {
    return std::unexpected(io_error(
        IoKind::PermissionDenied,
        std::string(pointer) + " points at " + dir + " for the daemon's sockets, " + whose + ", not this user's (uid " +
            std::to_string(me) + "): nothing was sent there — `qel node start` starts this user's own daemon for the "
                                 "home, which records its own directory"));
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(io_error(IoKind::NotFound, "no directory " + dir));
  if (st.st_uid != me) return refuse("a directory of uid " + std::to_string(st.st_uid));
  auto s = platform::connect_local_in(dir, name, patience());
  if (!s) return s;
  auto peer = s->peer_uid();
  if (!peer || *peer != me) {
    s->shutdown_both();
    return refuse(peer ? "whose listener is of uid " + std::to_string(*peer) : "whose listener's uid cannot be read");
  }
  return s;
}

}  // namespace

void bound_daemon_waits(bool on) { g_bounded.store(on, std::memory_order_relaxed); }

std::optional<DaemonSilence> daemon_silence() {
  std::lock_guard g(g_found_mu);
  if (g_found && !still_holds(*g_found)) g_found.reset();
  if (!g_found) return std::nullopt;
  return g_found->silence;
}

qel::Result<LocalStream, IoError> connect_local_socket(std::string_view name) {
  if (patience())
    if (auto found = daemon_silence()) return std::unexpected(silence_error(*found));
  auto own = platform::connect_local(name, patience());
  if (own) return own;
  // The home's daemon may have been started with another runtime directory than ours:
  // it says where it bound its sockets. One of an older build says nothing, but its
  // pid file names the process, which shows where it listens.
  const auto mine = platform::runtime_dir();
  auto is_mine = [&](const std::string& dir, std::string_view n) { return mine && *mine == dir && n == name; };
  // What went wrong on a road that led somewhere: said when no road reaches the daemon.
  std::optional<qel::Result<LocalStream, IoError>> failed;
  if (auto dir = recorded_socket_dir(); dir && !is_mine(*dir, name)) {
    auto there = connect_pointed(*dir, name, "the state home's record (daemon.sockets)");
    if (there) return there;
    if (!there.error().is(IoKind::NotFound)) failed = std::move(there);
  }
  if (auto found = pid_file_sockets(name); found && !is_mine(found->dir, found->name)) {
    auto there = connect_pointed(found->dir, found->name,
                                 "the state home's daemon.pid (pid " + std::to_string(found->pid) + ")");
    if (there) return there;
    if (!failed && !there.error().is(IoKind::NotFound)) failed = std::move(there);
  }
  return failed ? std::move(*failed) : own;
}

qel::Result<LocalStream, IoError> dial_local_server(std::string_view name) {
  auto s = connect_local_socket(name);
  if (!s) return s;
  if (auto r = send_hello(*s, wire::Role::Brain); !r) {
    s->shutdown_both();
    return std::unexpected(r.error());
  }
  return s;
}

qel::Result<wire::Envelope, IoError> ask(std::string_view pipe, const wire::Envelope& env) {
  auto conn = dial_local_server(pipe);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = write_envelope(*conn, env); !w) return std::unexpected(w.error());
  return read_envelope(*conn);
}

qel::Result<void, IoError> tell(std::string_view pipe, const wire::Envelope& env) {
  auto conn = dial_local_server(pipe);
  if (!conn) return std::unexpected(conn.error());
  if (auto w = write_envelope(*conn, env); !w) return w;
  conn->shutdown_write();
  std::uint8_t buf[64];
  while (true) {
    auto n = conn->read_some(buf);
    if (!n || *n == 0) break;
  }
  return {};
}

}  // namespace qel::client::ipc
