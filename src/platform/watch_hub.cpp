#include "platform/watch_hub.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/threads.hpp"

namespace qel::platform::watch_hub {

namespace {

struct Watched {
  Fd fd;
  bool exit = false;  // a pidfd: fires once, the callback on a thread of its own
  std::function<void()> on_exit;
  std::shared_ptr<std::function<bool(int)>> on_readable;
};

// Key of the hub's own wake, poked as the process ends so its thread lets go.
constexpr std::uint64_t kWakeKey = 0;

struct Hub {
  std::mutex mu;
  Fd epoll;
  Fd wake;
  bool running = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Watched> watched;
};

Hub& hub() {
  static auto* h = new Hub;  // never destroyed: its thread may serve until the process exits
  return *h;
}

void run_on_own_thread(std::function<void()> f) {
  auto body = std::make_shared<std::function<void()>>(std::move(f));
  // A thread the system will not give leaves the work to this one, late rather than lost.
  if (!threads::process_crew().start("", [body] { (*body)(); })) (*body)();
}

void drop(Hub& h, std::uint64_t key) {
  std::lock_guard g(h.mu);
  auto it = h.watched.find(key);
  if (it == h.watched.end()) return;
  (void)::epoll_ctl(h.epoll.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
  h.watched.erase(it);
}

void hub_loop(Hub& h, std::stop_token stop) {
  std::stop_callback woken(stop, [&h] {
    std::uint64_t one = 1;
    (void)!::write(h.wake.get(), &one, sizeof one);
  });
  epoll_event events[16];
  for (;;) {
    int n = ::epoll_wait(h.epoll.get(), events, 16, -1);
    if (stop.stop_requested()) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) continue;
      std::function<void()> exited;
      std::shared_ptr<std::function<bool(int)>> readable;
      int fd = -1;
      {
        std::lock_guard g(h.mu);
        auto it = h.watched.find(key);
        if (it == h.watched.end()) continue;
        if (it->second.exit) {
          (void)::epoll_ctl(h.epoll.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
          exited = std::move(it->second.on_exit);
          h.watched.erase(it);
        } else {
          readable = it->second.on_readable;
          fd = it->second.fd.get();  // stays open until this thread drops it
        }
      }
      if (exited) run_on_own_thread(std::move(exited));
      if (readable && !(*readable)(fd)) drop(h, key);
    }
  }
}

Result<void, IoError> add(Watched w) {
  auto& h = hub();
  std::lock_guard g(h.mu);
  if (!h.epoll) {
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return std::unexpected(last_os_error());
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return std::unexpected(last_os_error());
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return std::unexpected(last_os_error());
    h.epoll = std::move(epoll);
    h.wake = std::move(wake);
  }
  if (!h.running) {
    auto r = threads::process_crew().start("watch-hub", [&h](std::stop_token stop) {
      hub_loop(h, stop);
      std::lock_guard g(h.mu);
      h.running = false;  // a hub that let go is started again by the next watch, if it can be
    });
    if (!r) return r;
    h.running = true;
  }
  std::uint64_t key = h.next++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  auto& entry = h.watched[key];
  entry = std::move(w);
  if (::epoll_ctl(h.epoll.get(), EPOLL_CTL_ADD, entry.fd.get(), &ev) != 0) {
    auto e = last_os_error();
    h.watched.erase(key);
    return std::unexpected(e);
  }
  return {};
}

// Without a pidfd: looks for the end without reaping, as often as a pidfd-less wait does,
// so that the end of the process can still stop it.
Result<void, IoError> wait_then(pid_t pid, std::function<void()> on_exit) {
  return threads::process_crew().start("", [pid, on_exit = std::move(on_exit)](std::stop_token stop) {
    for (;;) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || info.si_pid != 0) break;  // gone, or reaped by another: its wait says which
      if (!threads::nap(stop, std::chrono::milliseconds(1))) return;
    }
    on_exit();
  });
}

}  // namespace

Result<void, IoError> on_exit(const ChildProcess& child, std::function<void()> on_exit) {
  if (child.pidfd() < 0) return wait_then(child.pid(), std::move(on_exit));
  // Our own duplicate: the child's may close before it is seen to end.
  Fd dup(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return std::unexpected(last_os_error());
  Watched w;
  w.fd = std::move(dup);
  w.exit = true;
  w.on_exit = std::move(on_exit);
  return add(std::move(w));
}

Result<void, IoError> on_readable(Fd fd, std::function<bool(int fd)> on_readable) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  Watched w;
  w.fd = std::move(fd);
  w.on_readable = std::make_shared<std::function<bool(int)>>(std::move(on_readable));
  return add(std::move(w));
}

}  // namespace qel::platform::watch_hub
