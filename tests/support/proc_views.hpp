// Views of the process table that a test makes for itself: a thread whose /proc is an
// empty directory (no process can be read there), one whose boot time moved (a clock
// step), and a pid namespace of its own in which a process id that has ended is given
// to a new process.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace qel::test {

// Runs `body` on a thread of its own whose mount namespace has an empty tmpfs over
// /proc, so that nothing of any process can be read there (signals still reach them).
// Empty when it ran, else why it could not.
inline std::string with_proc_hidden(const std::function<void()>& body) {
  std::string skip;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("a mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      skip = std::string("a tmpfs over /proc: ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  return skip;
}

// Runs `body` on a thread of its own whose mount namespace shows a /proc/stat whose boot
// time is `seconds` later than the kernel's, as it reads after the wall clock was stepped
// forward. Empty when it ran, else why it could not.
inline std::string with_boot_time_moved(long seconds, const std::function<void()>& body) {
  std::string skip;
  std::thread([&] {
    std::string stat;
    {
      std::ifstream in("/proc/stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto at = stat.find("\nbtime ");
    if (at == std::string::npos) {
      skip = "no btime in /proc/stat";
      return;
    }
    const auto end = stat.find('\n', at + 1);
    const long btime = std::stol(stat.substr(at + 7, end - at - 7));
    stat.replace(at + 7, end - at - 7, std::to_string(btime + seconds));
    char dir[] = "/tmp/qel-btime-XXXXXX";
    if (!::mkdtemp(dir)) {
      skip = std::string("a directory for the copy: ") + std::strerror(errno);
      return;
    }
    const std::string copy = std::string(dir) + "/stat";
    std::ofstream(copy) << stat;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("a mount namespace: ") + std::strerror(errno);
    } else if (::mount(copy.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) != 0) {
      skip = std::string("a copy over /proc/stat: ") + std::strerror(errno);
    } else {
      body();
    }
    ::unlink(copy.c_str());
    ::rmdir(dir);
  }).join();
  return skip;
}

// The exit codes of recycle_in_own_pid_namespace.
inline constexpr int kNamespaceUnavailable = 77;

// In a new pid namespace with its own /proc (a child process that is the namespace's
// init): starts a process, gives `recorded` its id, ends and reaps it, then makes the
// next process of the namespace take that same id (ns_last_pid) and gives `recycled`
// the id again while that unrelated process runs. The init exits with what `recycled`
// returns (0 for a pass), kNamespaceUnavailable when the namespace cannot be made, or
// another code for a step that failed. `recorded` returns what `recycled` compares.
template <class Recorded, class Recycled>
int recycle_in_own_pid_namespace(const Recorded& recorded, const Recycled& recycled) {
  pid_t outer = ::fork();
  if (outer < 0) return kNamespaceUnavailable;
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNamespaceUnavailable);
    pid_t init = ::fork();
    if (init < 0) ::_exit(kNamespaceUnavailable);
    if (init == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(kNamespaceUnavailable);
      auto start = [] {
        pid_t p = ::fork();
        if (p == 0) {
          ::pause();
          ::_exit(0);
        }
        return p;
      };
      const pid_t first = start();
      if (first <= 0) ::_exit(90);
      const auto kept = recorded(static_cast<std::uint32_t>(first));
      ::kill(first, SIGKILL);
      ::waitpid(first, nullptr, 0);
      // A creation time is counted in clock ticks: the new process starts in a later one.
      ::usleep(50 * 1000);
      {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << (first - 1);
        if (!last.flush()) ::_exit(kNamespaceUnavailable);
      }
      const pid_t second = start();
      if (second != first) ::_exit(91);
      const int code = recycled(static_cast<std::uint32_t>(second), kept);
      ::kill(second, SIGKILL);
      ::waitpid(second, nullptr, 0);
      ::_exit(code);
    }
    int st = 0;
    if (::waitpid(init, &st, 0) != init) ::_exit(92);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 93);
  }
  int st = 0;
  if (::waitpid(outer, &st, 0) != outer) return 94;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 95;
}

}  // namespace qel::test
