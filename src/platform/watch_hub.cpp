#include "platform/watch_hub.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/threads.hpp"

namespace qel::platform::watch_hub {

namespace {

struct Watched {
  Fd fd;
  bool exit = false;  // a pidfd: fires once, the callback on a thread of its own
  std::function<void()> on_exit;
  std::shared_ptr<std::function<bool(int)>> on_readable;
};

struct Hub {
  std::mutex mu;
  Fd epoll;
  bool running = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Watched> watched;
};

Hub& hub() {
  static auto* h = new Hub;  // outlives static destruction: its thread never ends
  return *h;
}

void run_on_own_thread(std::function<void()> f) {
  auto body = std::make_shared<std::function<void()>>(std::move(f));
  // A thread the system will not give leaves the work to this one, late rather than lost.
  if (!threads::start_named("", [body] { (*body)(); })) (*body)();
}

void drop(Hub& h, std::uint64_t key) {
  std::lock_guard g(h.mu);
  auto it = h.watched.find(key);
  if (it == h.watched.end()) return;
  (void)::epoll_ctl(h.epoll.get(), EPOLL_CTL_DEL, it->second.fd.get(), nullptr);
  h.watched.erase(it);
}

void hub_loop(Hub& h) {
  epoll_event events[16];
  for (;;) {
    int n = ::epoll_wait(h.epoll.get(), events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t key = events[i].data.u64;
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
    h.epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!h.epoll) return std::unexpected(last_os_error());
  }
  if (!h.running) {
    if (auto r = threads::start_named("watch-hub", [&h] { hub_loop(h); }); !r) return r;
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

}  // namespace

Result<void, IoError> on_exit(const ChildProcess& child, std::function<void()> on_exit) {
  if (child.pidfd() < 0) return threads::start_named("", std::move(on_exit));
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
