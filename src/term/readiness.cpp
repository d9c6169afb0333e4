#include "term/readiness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

namespace qel::term::pty {

namespace {

// A small /proc file, whole; none when it cannot be read.
std::optional<std::string> read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 512> buf{};
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// The state letter of /proc/.../stat: the field after the parenthesised name, which
// may itself hold spaces and parentheses.
std::optional<char> state_of(const std::string& stat_path) {
  auto stat = read_small(stat_path);
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

// Kernel functions a task sleeps in while it waits for a descriptor to become readable.
bool input_wait(std::string_view wchan) {
  for (std::string_view w : {"poll", "select", "wait_woken", "tty_read", "ep_", "epoll", "pipe_read", "unix_stream"})
    if (wchan.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<bool> process_waiting_for_input(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  auto leader = state_of(base + "/stat");
  if (!leader) return std::nullopt;
  // A zombie leader or one that is running or stopped is not reading.
  if (*leader != 'S') return false;

  // Many programs read on one thread while the main one waits on a lock, so each
  // thread (a bounded number) gets a look.
  DIR* d = ::opendir((base + "/task").c_str());
  if (!d) return std::nullopt;
  bool any_known = false, waiting = false;
  int seen = 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (++seen > 64) break;
    const std::string task = base + "/task/" + e->d_name;
    auto st = state_of(task + "/stat");
    auto wchan = read_small(task + "/wchan");
    // "0" is what a kernel that hides its symbols shows.
    if (!wchan || wchan->empty() || *wchan == "0") continue;
    any_known = true;
    if (st == 'S' && input_wait(*wchan)) {
      waiting = true;
      break;
    }
  }
  ::closedir(d);
  if (!any_known) return true;  // sleeping, and the kernel tells no more
  return waiting;
}

std::optional<bool> foreground_waiting_for_input(PtySurface& s) {
  pid_t group;
  {
    std::lock_guard g(s.master_mu);
    if (!s.master) return std::nullopt;
    group = ::tcgetpgrp(s.master.get());
  }
  if (group <= 0) return std::nullopt;
  return process_waiting_for_input(group);
}

}  // namespace qel::term::pty
