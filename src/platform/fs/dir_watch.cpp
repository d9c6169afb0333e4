#include "platform/fs/dir_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace qel::platform::fs {

DirWatch::DirWatch(const std::filesystem::path& dir, std::vector<std::string> names, std::chrono::milliseconds step)
    : names_(std::move(names)), step_(step) {
  stop_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch || !stop_) return;
  constexpr std::uint32_t mask =
      IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR;
  if (::inotify_add_watch(watch.get(), dir.c_str(), mask) < 0) return;
  watch_ = std::move(watch);
}

bool DirWatch::wait(std::stop_token stop, std::chrono::steady_clock::time_point until, std::span<const int> also) {
  using Clock = std::chrono::steady_clock;
  const bool watched = watching();
  // Where nothing is watched, each step ends as news: the caller looks as on its timer.
  const auto end = watched ? until : std::min(until, Clock::now() + step_);
  if (!stop_) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    (void)cv.wait_until(lk, stop, end, [] { return false; });
    return !stop.stop_requested() && end < until;
  }
  std::stop_callback on_stop(stop, [fd = stop_.get()] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    constexpr std::size_t kAlsoMax = 4;
    pollfd fds[2 + kAlsoMax] = {{stop_.get(), POLLIN, 0}, {watched ? watch_.get() : -1, POLLIN, 0}};
    // A negative descriptor is left out by poll itself.
    const std::size_t extra = std::min(also.size(), kAlsoMax);
    for (std::size_t i = 0; i < extra; ++i) fds[2 + i] = {also[i], POLLIN, 0};
    int n = ::poll(fds, static_cast<nfds_t>(2 + extra), static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return false;
    if (std::any_of(fds + 2, fds + 2 + extra, [](const pollfd& p) { return p.revents != 0; })) return true;
    if (n == 0) return !watched && end < until;
    if (take_news()) return true;
  }
}

bool DirWatch::take_news() {
  alignas(inotify_event) char buf[4096];
  bool news = false;
  for (;;) {
    auto got = ::read(watch_.get(), buf, sizeof buf);
    if (got <= 0) return news;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // A full queue loses names; a directory gone takes its watch with it.
      if (ev->mask & IN_Q_OVERFLOW) news = true;
      if (ev->mask & IN_IGNORED) lost_ = news = true;
      if (ev->len > 0) {
        std::string_view name(ev->name);
        if (names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end()) news = true;
      }
      at += sizeof(inotify_event) + ev->len;
    }
  }
}

}  // namespace qel::platform::fs
