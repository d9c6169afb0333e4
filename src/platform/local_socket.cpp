#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/result.hpp"

namespace qel::platform {

namespace {

// The socket's own time-out for `opt` (SO_RCVTIMEO, SO_SNDTIMEO) in ms; -1 when none.
int own_timeout_ms(int fd, int opt) {
  timeval tv{};
  socklen_t tl = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, opt, &tv, &tl) == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0))
    return static_cast<int>(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  return -1;
}

bool judged(const Patience* p, int own_ms) { return p && p->judge && own_ms < 0 && p->quiet.count() > 0; }

pid_t peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// Waits until `fd` is ready for `events`; false when the socket's own time-out
// (`own_ms`) passed first. With patience the wait goes on, a quiet stretch at a time,
// while the judge finds the peer alive, and ends with its verdict when it does not.
qel::Result<bool, IoError> await_ready(int fd, short events, int own_ms, const Patience* p) {
  const bool ask = judged(p, own_ms);
  for (;;) {
    pollfd pf{fd, events, 0};
    const int ready = ::poll(&pf, 1, ask ? static_cast<int>(p->quiet.count()) : own_ms);
    if (ready > 0) return true;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (!ask) return false;
    if (auto verdict = p->judge(peer_of(fd))) return std::unexpected(std::move(*verdict));
  }
}

// A thread blocked in recv on a stream socket is also woken each time the peer reads
// what this side sent (the socket turns writable), only to sleep again: a broker
// connection that answers requests woke once per reply besides once per request. A poll
// for input alone wakes for input (data, the end, an error). Otherwise as a blocking
// recv: a socket made non-blocking answers WouldBlock at once, one with a receive
// time-out answers WouldBlock when it passes.
qel::Result<std::size_t, IoError> recv_input(int fd, void* buf, std::size_t len, const Patience* p) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
      do n = ::recv(fd, buf, len, 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(last_os_error());
      return static_cast<std::size_t>(n);
    }
    if (flags & O_NONBLOCK) return std::unexpected(from_errno(EAGAIN));
    auto ready = await_ready(fd, POLLIN, own_timeout_ms(fd, SO_RCVTIMEO), p);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::unexpected(from_errno(EAGAIN));
  }
}

// sun_path holds 108 bytes with the terminator; leave room for the longest name.
constexpr std::size_t kMaxSocketPath = 107;
constexpr std::size_t kLongestName = sizeof("qel-daemon-service-0000000000000000.sock") - 1;

// What the refusals below tell the user to do instead.
constexpr std::string_view kUseOwnDir =
    " — the daemon keeps its sockets only in a directory that is yours alone; fix that and retry, or set "
    "XDG_RUNTIME_DIR to a private directory of yours";

// With `create` false a missing directory is NotFound: nothing serves there.
qel::Result<void, IoError> ensure_private_dir(const std::string& dir, bool create = true) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    auto e = last_os_error();
    e.text = "cannot create the runtime directory " + dir + ": " + e.text + std::string(kUseOwnDir);
    return std::unexpected(e);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    IoError e = from_errno(err);
    if (err == ENOENT || err == ENOTDIR) e.kind = IoKind::NotFound;
    return std::unexpected(e);
  }
  auto refuse = [&](const std::string& what, const std::string& fix) {
    return std::unexpected(
        io_error(IoKind::PermissionDenied, "runtime directory " + dir + " " + what + "; " + fix + std::string(kUseOwnDir)));
  };
  if (!S_ISDIR(st.st_mode)) return refuse("is not a directory", "remove it");
  // Root may use a user's own private directory: an elevated copy of a user's command
  // (relaunched through sudo) reaches that user's daemon there, and nobody else can.
  if (st.st_uid != ::geteuid() && ::geteuid() != 0)
    return refuse("is owned by uid " + std::to_string(st.st_uid) + ", not by you (uid " +
                      std::to_string(::geteuid()) + ")",
                  "its owner or root must remove it");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(std::string("has mode ") + mode + ", open to other users", "run chmod 700 " + dir);
  }
  return {};
}

qel::Result<sockaddr_un, IoError> address_for(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > kMaxSocketPath)
    return std::unexpected(io_error(IoKind::InvalidInput, "socket path too long: " + path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

qel::Result<uid_t, IoError> cred_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_os_error());
  return cred.uid;
}

// Whether `uid` owns the directory that holds the socket at `path`: as root, a socket
// in a user's private runtime directory is that user's daemon.
bool owns_socket_dir(uid_t uid, const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  struct stat st {};
  return ::lstat(path.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

qel::Result<std::string, IoError> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    std::string dir = std::string(xdg) + "/qel-core";
    if (dir.size() + 1 + kLongestName <= kMaxSocketPath) {
      if (auto r = ensure_private_dir(dir); r) return dir;
    }
  }
  std::string dir = "/tmp/qel-core-" + std::to_string(::geteuid());
  if (auto r = ensure_private_dir(dir); !r) return std::unexpected(r.error());
  return dir;
}

qel::Result<std::string, IoError> socket_path(std::string_view name) {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/" + std::string(name);
}

LocalStream::LocalStream(Fd fd) : fd_(std::make_shared<Fd>(std::move(fd))) {}

qel::Result<void, IoError> LocalStream::read_exact(std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = recv_input(fd(), out.data() + got, out.size() - got, patience_.get());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(io_error(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    got += *n;
  }
  return {};
}

qel::Result<std::size_t, IoError> LocalStream::read_some(std::span<std::uint8_t> out) const {
  return recv_input(fd(), out.data(), out.size(), patience_.get());
}

qel::Result<void, IoError> LocalStream::write_all(std::span<const std::uint8_t> data) const {
  // A bound stream never blocks in send: a peer that takes nothing is waited for in
  // poll, where its judge is asked.
  const Patience* p = patience_.get();
  const int own_ms = p ? own_timeout_ms(fd(), SO_SNDTIMEO) : -1;
  const bool ask = judged(p, own_ms);
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | (ask ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (ask && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto ready = await_ready(fd(), POLLOUT, own_ms, p);
        if (!ready) return std::unexpected(std::move(ready.error()));
        continue;
      }
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(io_error(IoKind::WriteZero, "failed to write whole buffer"));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

qel::Result<void, IoError> LocalStream::write_all(std::string_view data) const {
  return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void LocalStream::shutdown_both() const {
  if (valid()) ::shutdown(fd(), SHUT_RDWR);
}

void LocalStream::shutdown_write() const {
  if (valid()) ::shutdown(fd(), SHUT_WR);
}

qel::Result<uid_t, IoError> LocalStream::peer_uid() const { return cred_uid(fd()); }

qel::Result<pid_t, IoError> LocalStream::peer_pid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_os_error());
  return cred.pid;
}

LocalListener::~LocalListener() {
  shutdown();
  fd_.reset();
}

qel::Result<LocalListener, IoError> LocalListener::bind(std::string_view name) {
  auto path = socket_path(name);
  if (!path) return std::unexpected(path.error());
  auto addr = address_for(*path);
  if (!addr) return std::unexpected(addr.error());

  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(io_error(IoKind::AddrInUse, "not a socket: " + *path));
    // Someone answering means a live server holds the name.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return std::unexpected(last_os_error());
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
      return std::unexpected(from_errno(EADDRINUSE));
    if (errno != ECONNREFUSED) return std::unexpected(last_os_error());
    ::unlink(path->c_str());
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_os_error());
  // The mode is set on the file after bind, never through umask(): the mask is
  // process-wide, and another thread creating a directory meanwhile would get 0600.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(last_os_error());
  if (::chmod(path->c_str(), 0600) != 0) {
    auto e = last_os_error();
    ::unlink(path->c_str());
    return std::unexpected(e);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    auto e = last_os_error();
    ::unlink(path->c_str());
    return std::unexpected(e);
  }
  LocalListener l;
  if (::stat(path->c_str(), &st) == 0) {
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
  }
  l.fd_ = std::move(fd);
  l.path_ = *path;
  return l;
}

qel::Result<LocalStream, IoError> LocalListener::accept() const {
  for (;;) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (shut_) return std::unexpected(io_error(IoKind::NotConnected, "listener shut down"));
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return std::unexpected(from_errno(err));
    }
    Fd conn(c);
    auto uid = cred_uid(conn.get());
    // Other users are not served; root is (an elevated copy of the user's own command).
    if (!uid || (*uid != ::geteuid() && *uid != 0)) continue;
    return LocalStream(std::move(conn));
  }
}

void LocalListener::shutdown() {
  // The descriptor stays open until destruction so that a concurrent accept() never
  // sees a reused number.
  if (!fd_ || shut_) return;
  shut_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);
  struct stat st {};
  if (!path_.empty() && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
}

namespace {

// A listener whose queue is full refuses a non-blocking connect with EAGAIN; it takes
// one again only as it accepts, which no poll tells, so it is asked again a little later.
constexpr auto kFullQueueRetry = std::chrono::milliseconds(20);

qel::Result<LocalStream, IoError> connect_path(const std::string& path, std::shared_ptr<const Patience> patience) {
  auto addr = address_for(path);
  if (!addr) return std::unexpected(addr.error());
  const bool ask = judged(patience.get(), -1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (ask ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return std::unexpected(last_os_error());
  auto quiet_until = std::chrono::steady_clock::now() + (ask ? patience->quiet : std::chrono::milliseconds(0));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (ask && err == EAGAIN) {
      if (std::chrono::steady_clock::now() >= quiet_until) {
        if (auto verdict = patience->judge(0)) return std::unexpected(std::move(*verdict));
        quiet_until = std::chrono::steady_clock::now() + patience->quiet;
      }
      std::this_thread::sleep_for(kFullQueueRetry);
      continue;
    }
    if (err == ENOENT || err == ECONNREFUSED) {
      IoError e = from_errno(err);
      e.kind = IoKind::NotFound;
      return std::unexpected(e);
    }
    return std::unexpected(from_errno(err));
  }
  if (ask) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  }
  auto uid = cred_uid(fd.get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::geteuid() && !(::geteuid() == 0 && owns_socket_dir(*uid, path)))
    return std::unexpected(io_error(IoKind::PermissionDenied, "local socket is held by another user: " + path));
  LocalStream s(std::move(fd));
  s.set_patience(std::move(patience));
  return s;
}

}  // namespace

qel::Result<LocalStream, IoError> connect_local(std::string_view name, std::shared_ptr<const Patience> patience) {
  auto path = socket_path(name);
  if (!path) return std::unexpected(path.error());
  return connect_path(*path, std::move(patience));
}

qel::Result<LocalStream, IoError> connect_local_in(const std::string& dir, std::string_view name,
                                                   std::shared_ptr<const Patience> patience) {
  if (auto d = ensure_private_dir(dir, false); !d) return std::unexpected(d.error());
  const std::string path = dir + "/" + std::string(name);
  return connect_path(path, std::move(patience));
}

void set_thread_name(std::string_view name) {
  char buf[16];
  std::size_t n = name.size() < 15 ? name.size() : 15;
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace qel::platform
