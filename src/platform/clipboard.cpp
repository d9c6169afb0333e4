#include "platform/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace qel::platform {

std::optional<CapturedRun> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds budget,
                                        std::size_t max_out) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  CapturedRun run;
  auto end = std::chrono::steady_clock::now() + budget;
  bool overran = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    struct pollfd p {fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (run.out.size() + static_cast<std::size_t>(r) > max_out) {
      overran = true;
      break;
    }
    run.out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fds[0]);
  if (overran) {
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  // Output closed: the child is exiting; wait for it within what is left.
  int st = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return std::nullopt;
    }
    ::usleep(5000);
  }
  run.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

namespace clipboard {

std::optional<std::string> read_text() {
  using namespace std::chrono_literals;
  std::vector<std::vector<std::string>> helpers;
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if (wl && *wl) helpers.push_back({"wl-paste", "--no-newline"});
  const char* x = std::getenv("DISPLAY");
  if (x && *x) {
    helpers.push_back({"xclip", "-o", "-selection", "clipboard"});
    helpers.push_back({"xsel", "-ob"});
  }
  for (const auto& h : helpers) {
    auto r = run_captured(h, 1000ms);
    if (r && r->exit_code == 0 && !r->out.empty()) return r->out;
  }
  return std::nullopt;
}

}  // namespace clipboard
}  // namespace qel::platform
