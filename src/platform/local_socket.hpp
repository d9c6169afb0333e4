// Local stream sockets: the daemon's pipes (broker, seed, digest, tunnel, service,
// drive) as AF_UNIX sockets in a private runtime directory.
//
// Both ends check the peer's uid with SO_PEERCRED: only the same user is served.
// Cancelling a blocked read or write from another thread is shutdown(), never close().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::platform {

// Ignores SIGPIPE process-wide; writes use MSG_NOSIGNAL anyway.
void ignore_sigpipe();

// "$XDG_RUNTIME_DIR/qel-core" when set and the longest socket path fits, else
// "/tmp/qel-core-<uid>"; created 0700 and refused when not ours or open to others.
qel::Result<std::string, IoError> runtime_dir();
// The socket path for a pipe name.
qel::Result<std::string, IoError> socket_path(std::string_view name);

// How long a blocking read, write or connect on a stream may go with nothing moving
// before its judge is asked about the peer: nothing means the peer is alive and the
// call waits on, another `quiet` at a time; an error ends the call with it. A socket
// given its own time-out (SO_RCVTIMEO, SO_SNDTIMEO) keeps that one instead.
struct Patience {
  std::chrono::milliseconds quiet{0};
  // The peer's pid as the socket knows it (0: not known yet).
  std::function<std::optional<IoError>(pid_t peer)> judge;
};

// A connected stream. Copies share one descriptor, so a receiving and a sending half
// can live on different threads; the descriptor closes with the last copy.
class LocalStream {
 public:
  LocalStream() = default;
  explicit LocalStream(Fd fd);

  bool valid() const { return fd_ && fd_->valid(); }
  int fd() const { return fd_ ? fd_->get() : -1; }

  // Reads exactly out.size() bytes; end of file inside is UnexpectedEof.
  qel::Result<void, IoError> read_exact(std::span<std::uint8_t> out) const;
  // Reads what is available (at least one byte), 0 at end of file.
  qel::Result<std::size_t, IoError> read_some(std::span<std::uint8_t> out) const;
  // Writes all bytes; a write of zero bytes is WriteZero.
  qel::Result<void, IoError> write_all(std::span<const std::uint8_t> data) const;
  qel::Result<void, IoError> write_all(std::string_view data) const;
  // Unblocks readers and writers on every copy; safe to repeat.
  void shutdown_both() const;
  void shutdown_write() const;
  qel::Result<uid_t, IoError> peer_uid() const;
  qel::Result<pid_t, IoError> peer_pid() const;
  // Bounds this copy's blocking calls, and those of copies made after it.
  void set_patience(std::shared_ptr<const Patience> p) { patience_ = std::move(p); }
  const std::shared_ptr<const Patience>& patience() const { return patience_; }

 private:
  std::shared_ptr<Fd> fd_;
  std::shared_ptr<const Patience> patience_;
};

class LocalListener {
 public:
  LocalListener() = default;
  LocalListener(LocalListener&& o) noexcept
      : fd_(std::move(o.fd_)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_), shut_(o.shut_.load()) {}
  LocalListener& operator=(LocalListener&&) = delete;
  ~LocalListener();

  // Binds the socket for `name`. An existing file is taken over only when a connect
  // to it is refused (a stale socket); a live holder gives AddrInUse.
  static qel::Result<LocalListener, IoError> bind(std::string_view name);

  // Accepts the next peer of our own uid; peers of other users are closed silently.
  // Transient errors (EINTR, ECONNABORTED, EMFILE/ENFILE with a short back-off) are
  // retried. Returns an error only when the listener was shut down or broken.
  qel::Result<LocalStream, IoError> accept() const;

  // Makes a blocked accept() return; the socket file is removed when still ours.
  void shutdown();
  const std::string& path() const { return path_; }

 private:
  Fd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> shut_{false};
};

// Connects to the socket for `name`, checking that its owner is our uid. No server:
// NotFound (ENOENT and ECONNREFUSED alike).
// With `patience`, a listener whose queue is full is waited for as a silent peer is, and
// the stream comes back bound by it.
qel::Result<LocalStream, IoError> connect_local(std::string_view name,
                                                std::shared_ptr<const Patience> patience = nullptr);
// The same in `dir`, a runtime directory another process of ours chose: it must exist
// and be ours alone (missing: NotFound); nothing is created.
qel::Result<LocalStream, IoError> connect_local_in(const std::string& dir, std::string_view name,
                                                   std::shared_ptr<const Patience> patience = nullptr);

// Names the calling thread (cut to 15 bytes).
void set_thread_name(std::string_view name);

}  // namespace qel::platform
