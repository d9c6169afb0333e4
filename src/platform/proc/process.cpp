#include "platform/proc/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/result.hpp"
#include "platform/fs/umask.hpp"

extern char** environ;

namespace qel::platform {

qel::Result<std::filesystem::path, IoError> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(from_errno(ec.value()));
  std::string s = p.string();
  constexpr std::string_view deleted = " (deleted)";
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return std::filesystem::path(s);
}

namespace {

ExitStatus status_from_wait(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = static_cast<std::uint32_t>(WEXITSTATUS(st));
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.code = 128u + static_cast<std::uint32_t>(WTERMSIG(st));
  }
  return s;
}

// Everything the child needs, prepared before fork so the child only calls
// async-signal-safe functions.
struct Prepared {
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  mode_t mask = 0;
};

// A terminal session runs the user's own programs: it gets the user's file mask back
// and not the variable that carries it between qel processes.
Prepared prepare(const SpawnOptions& o, bool user_session = false) {
  Prepared p;
  if (user_session) p.mask = file_mask::user_mask();
  p.argv_store.push_back(o.program);
  for (auto& a : o.args) p.argv_store.push_back(a);
  for (auto& s : p.argv_store) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    bool drop = o.env.count(std::string(name)) > 0;
    for (auto& r : o.env_remove)
      if (r == name) drop = true;
    if (user_session && name == file_mask::kUserMaskVar) drop = true;
    if (!drop) p.env_store.emplace_back(kv);
  }
  for (auto& [k, v] : o.env)
    if (!user_session || k != file_mask::kUserMaskVar) p.env_store.push_back(k + "=" + v);
  for (auto& s : p.env_store) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return p;
}

// Nothing but the standard streams goes on to the program: every descriptor is opened
// close-on-exec, and this catches one another thread opened between its open and its flag
// (a PTY master forkpty made, for one). The exec error pipe is already close-on-exec.
void cloexec_above_stdio() {
  constexpr unsigned close_range_cloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3u, ~0u, close_range_cloexec) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) {
    int fl = ::fcntl(fd, F_GETFD);
    if (fl >= 0 && !(fl & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
}

// Runs in the child after fork: never returns.
[[noreturn]] void exec_child(const SpawnOptions& o, Prepared& p, int err_fd, bool in_pty) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (o.die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (in_pty) ::umask(p.mask);
  if (!in_pty) {
    if (o.new_session) ::setsid();
    else if (o.new_process_group) ::setpgid(0, 0);
    int devnull = -1;
    if (o.null_stdio) devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int fds[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
    for (int i = 0; i < 3; ++i) {
      int src = fds[i] >= 0 ? fds[i] : devnull;
      if (src >= 0 && src != i) ::dup2(src, i);
      // A stream passed as itself keeps it; dup2 clears the flag on the copies.
      if (src == i) ::fcntl(i, F_SETFD, 0);
    }
  }
  cloexec_above_stdio();
  if (o.cwd && ::chdir(o.cwd->c_str()) != 0) {
    int e = errno;
    (void)!::write(err_fd, &e, sizeof e);
    ::_exit(127);
  }
  ::execvpe(o.program.c_str(), p.argv.data(), p.envp.data());
  int e = errno;
  (void)!::write(err_fd, &e, sizeof e);
  ::_exit(127);
}

// Reads the exec error pipe: nothing means the exec succeeded.
qel::Result<void, IoError> exec_result(int read_fd, pid_t pid) {
  int e = 0;
  ssize_t n;
  do {
    n = ::read(read_fd, &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(from_errno(e));
  }
  return {};
}

qel::Result<ChildProcess, IoError> finish(pid_t pid, int err_read) {
  auto r = exec_result(err_read, pid);
  ::close(err_read);
  if (!r) return std::unexpected(r.error());
  Fd pidfd(static_cast<int>(::syscall(__NR_pidfd_open, pid, 0)));
  return ChildProcess(pid, std::move(pidfd));
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), pidfd_(std::move(o.pidfd_)) {
  std::lock_guard g(o.mu_);
  status_ = o.status_;
  o.pid_ = -1;
}

qel::Result<void, IoError> ChildProcess::signal(int sig) const {
  {
    std::lock_guard g(mu_);
    if (status_ || pid_ <= 0) return {};
  }
  if (pidfd_) {
    if (::syscall(__NR_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH) return {};
    return std::unexpected(last_os_error());
  }
  if (::kill(pid_, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(last_os_error());
}

qel::Result<ExitStatus, IoError> ChildProcess::wait() {
  {
    std::lock_guard g(mu_);
    if (status_) return *status_;
  }
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(last_os_error());
  }
  std::lock_guard g(mu_);
  status_ = status_from_wait(st);
  return *status_;
}

qel::Result<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
  std::lock_guard g(mu_);
  if (status_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return std::optional<ExitStatus>{};
  if (r < 0) return std::unexpected(last_os_error());
  status_ = status_from_wait(st);
  return status_;
}

qel::Result<std::optional<ExitStatus>, IoError> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    auto st = try_wait();
    if (!st || *st) return st;
    const auto left = ceil<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (!pidfd_) {
      // Only a kernel without pidfds gets here.
      std::this_thread::sleep_for(std::min(left, milliseconds(1)));
      continue;
    }
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX))) < 0 && errno != EINTR)
      return std::unexpected(last_os_error());
  }
}

qel::Result<ChildProcess, IoError> spawn(const SpawnOptions& opts) {
  Prepared p = prepare(opts);
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  pid_t pid = ::fork();
  if (pid < 0) {
    auto e = last_os_error();
    ::close(errp[0]);
    ::close(errp[1]);
    return std::unexpected(e);
  }
  if (pid == 0) exec_child(opts, p, errp[1], false);
  ::close(errp[1]);
  return finish(pid, errp[0]);
}

qel::Result<PtyChild, PtySpawnError> spawn_pty(const SpawnOptions& opts, std::uint16_t rows,
                                                 std::uint16_t cols) {
  Prepared p = prepare(opts, true);
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return std::unexpected(PtySpawnError{false, last_os_error()});
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    auto e = last_os_error();
    ::close(errp[0]);
    ::close(errp[1]);
    return std::unexpected(PtySpawnError{false, e});
  }
  if (pid == 0) exec_child(opts, p, errp[1], true);
  ::close(errp[1]);
  Fd m(master);
  ::fcntl(m.get(), F_SETFD, FD_CLOEXEC);
  auto child = finish(pid, errp[0]);
  if (!child) return std::unexpected(PtySpawnError{true, child.error()});
  return PtyChild{std::move(*child), std::move(m)};
}

qel::Result<void, IoError> set_winsize(int master_fd, std::uint16_t rows, std::uint16_t cols,
                                         std::uint16_t xpixel, std::uint16_t ypixel) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ws.ws_xpixel = xpixel;
  ws.ws_ypixel = ypixel;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace qel::platform
