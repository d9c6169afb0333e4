#include "platform/proc/daemonize.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "platform/carried_files.hpp"
#include "platform/group_watch.h"
#include "platform/result.hpp"

extern char** environ;

namespace qel::platform::daemonize {

namespace {

constexpr unsigned close_range_cloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC

struct Prepared {
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
};

// Builds argv and the environment before fork, so that the children only make
// async-signal-safe calls. With changes, the environment is ordered by name.
Prepared prepare(const DetachedSpawn& spec) {
  const SpawnOptions& o = spec.opts;
  Prepared p;
  p.argv_store.push_back(o.program);
  for (auto& a : o.args) p.argv_store.push_back(a);
  for (auto& s : p.argv_store) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);

  std::map<std::string, std::string> vars;
  std::vector<std::string> in_order;
  if (!spec.replace_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(kv.substr(0, eq));
      if (vars.emplace(name, std::string(kv.substr(eq + 1))).second) in_order.push_back(name);
    }
  }
  const bool changed = spec.replace_env || !o.env.empty() || !o.env_remove.empty();
  for (auto& r : o.env_remove) vars.erase(r);
  for (auto& [k, v] : o.env) vars[k] = v;
  if (changed) {
    for (auto& [k, v] : vars) p.env_store.push_back(k + "=" + v);
  } else {
    for (auto& name : in_order) p.env_store.push_back(name + "=" + vars[name]);
  }
  for (auto& s : p.env_store) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return p;
}

void cloexec_from(int first) {
  if (::syscall(SYS_close_range, first, ~0u, close_range_cloexec) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) {
    int fl = ::fcntl(fd, F_GETFD);
    if (fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
}

void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0u, 0u) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = first; fd < max; ++fd) ::close(fd);
}

void default_signals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(s, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void write_int(int fd, int v) {
  ssize_t n;
  do {
    n = ::write(fd, &v, sizeof v);
  } while (n < 0 && errno == EINTR);
}

bool read_int(int fd, int& v) {
  std::size_t got = 0;
  auto* b = reinterpret_cast<char*>(&v);
  while (got < sizeof v) {
    ssize_t n = ::read(fd, b + got, sizeof v - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void run_grandchild(const DetachedSpawn& spec, Prepared& p, int err_fd) {
  const SpawnOptions& o = spec.opts;
  if (spec.as) {
    const Credentials& c = *spec.as;
    if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(c.gid) != 0 || ::setuid(c.uid) != 0) {
      write_int(err_fd, errno);
      ::_exit(127);
    }
  }
  int devnull = ::open("/dev/null", O_RDWR);
  int out = o.stdout_fd >= 0 ? o.stdout_fd : devnull;
  int err = o.stderr_fd >= 0 ? o.stderr_fd : out;
  if (devnull >= 0) ::dup2(devnull, 0);
  if (out >= 0) ::dup2(out, 1);
  if (err >= 0) ::dup2(err, 2);
  cloexec_from(3);
  if (o.cwd && ::chdir(o.cwd->c_str()) != 0) {
    write_int(err_fd, errno);
    ::_exit(127);
  }
  ::execvpe(o.program.c_str(), p.argv.data(), p.envp.data());
  write_int(err_fd, errno);
  ::_exit(127);
}

}  // namespace

std::optional<UserEntry> user_entry(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  return UserEntry{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : "",
                   pw.pw_gid};
}

std::vector<gid_t> user_groups(const std::string& name, gid_t gid) {
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  for (int tries = 0; tries < 4; ++tries) {
    int count = n;
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    n = std::max(count, n * 2);
    groups.assign(static_cast<std::size_t>(n), 0);
  }
  if (groups.empty() || groups.front() != gid) groups.insert(groups.begin(), gid);
  return groups;
}

qel::Result<pid_t, IoError> spawn_detached(const DetachedSpawn& spec) {
  Prepared p = prepare(spec);
  int errp[2], pidp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  if (::pipe2(pidp, O_CLOEXEC) != 0) {
    auto e = last_os_error();
    ::close(errp[0]);
    ::close(errp[1]);
    return std::unexpected(e);
  }
  pid_t first = ::fork();
  if (first < 0) {
    auto e = last_os_error();
    for (int fd : {errp[0], errp[1], pidp[0], pidp[1]}) ::close(fd);
    return std::unexpected(e);
  }
  if (first == 0) {
    default_signals();
    ::setsid();
    pid_t g = ::fork();
    if (g < 0) {
      write_int(pidp[1], -errno);
      ::_exit(1);
    }
    if (g == 0) run_grandchild(spec, p, errp[1]);
    write_int(pidp[1], static_cast<int>(g));
    ::_exit(0);
  }
  ::close(errp[1]);
  ::close(pidp[1]);
  int st = 0;
  while (::waitpid(first, &st, 0) < 0 && errno == EINTR) {
  }
  int g = 0;
  bool have = read_int(pidp[0], g);
  ::close(pidp[0]);
  if (!have) {
    ::close(errp[0]);
    return std::unexpected(io_error(IoKind::Other, "detached start: the intermediate process reported nothing"));
  }
  if (g < 0) {
    ::close(errp[0]);
    return std::unexpected(from_errno(-g));
  }
  int exec_err = 0;
  bool failed = read_int(errp[0], exec_err);
  ::close(errp[0]);
  if (failed) return std::unexpected(from_errno(exec_err));
  return static_cast<pid_t>(g);
}

qel::Result<void, IoError> set_io_timeout(int fd, std::uint32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(last_os_error());
  return {};
}

qel::Result<Fd, IoError> open_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_os_error());
  return Fd(fd);
}

qel::Result<void, IoError> replace_stderr(int fd) {
  if (::dup2(fd, STDERR_FILENO) < 0) return std::unexpected(last_os_error());
  return {};
}

bool stderr_is_pipe() {
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

void null_stdio() {
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return;
  for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
  if (devnull > 2) ::close(devnull);
}

void detach_console() {
  if (::getsid(0) != ::getpid()) ::setsid();
  null_stdio();
}

qel::Result<void, IoError> kill_group(pid_t pgid, int sig) {
  if (pgid <= 1) return std::unexpected(io_error(IoKind::InvalidInput, "refusing to signal process group " +
                                                                           std::to_string(pgid)));
  if (::kill(-pgid, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(last_os_error());
}

qel::Result<void, IoError> kill_pid(pid_t pid, int sig) {
  if (pid <= 1) return std::unexpected(io_error(IoKind::InvalidInput, "refusing to signal pid " + std::to_string(pid)));
  if (::kill(pid, sig) == 0 || errno == ESRCH) return {};
  return std::unexpected(last_os_error());
}

bool euid_is_root() { return ::geteuid() == 0; }

namespace {

// The watcher's own small executable, as the descriptor its bytes were checked
// through; none when it cannot be had.
Fd group_watch_program() {
  auto fd = carried::open_program(carried::kGroupWatch);
  return fd ? std::move(*fd) : Fd();
}

// The small executable, run from `program` itself (so that what runs is what was
// checked), with the pipe's read end on descriptor 3; -1 when it cannot start.
pid_t spawn_group_watch(int program, int read_end) {
  // Until it ignores them itself, the deaf signals wait blocked; the rest start at
  // their defaults.
  sigset_t deaf;
  qel_group_watch_deaf_set(&deaf);
  char* argv[] = {const_cast<char*>("qel-group-watch"), nullptr};
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls: the daemon has threads. Every descriptor but 0-3
    // closes at exec; the program's and the error pipe's are moved out of their way.
    ::sigprocmask(SIG_SETMASK, &deaf, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&deaf, s) != 1) ::sigaction(s, &dfl, nullptr);
    ::setpgid(0, 0);
    const int prog = ::fcntl(program, F_DUPFD_CLOEXEC, 10);
    const int err = ::fcntl(errp[1], F_DUPFD_CLOEXEC, 10);
    if (read_end == 3)
      ::fcntl(3, F_SETFD, 0);
    else
      ::dup2(read_end, 3);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
      if (devnull > 3) ::close(devnull);
    }
    cloexec_from(4);
    // The environment goes along as with a copy: what finds a home's processes by it finds this one.
    if (prog >= 0) ::fexecve(prog, argv, environ);
    write_int(err, errno);
    ::_exit(127);
  }
  ::close(errp[1]);
  if (pid < 0) {
    ::close(errp[0]);
    return -1;
  }
  int exec_err = 0;
  const bool failed = read_int(errp[0], exec_err);
  ::close(errp[0]);
  if (!failed) return pid;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

}  // namespace

// The watcher is the small executable this one carries where it can be had, else a copy
// of this process (which keeps that copy's memory for as long as it watches).
qel::Result<GroupWatcher, IoError> GroupWatcher::start() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  pid_t pid = -1;
  if (const Fd program = group_watch_program(); program) pid = spawn_group_watch(program.get(), p[0]);
  if (pid < 0) pid = ::fork();
  if (pid < 0) {
    auto e = last_os_error();
    ::close(p[0]);
    ::close(p[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    qel_group_watch_detach_signals();
    ::close(p[1]);
    if (p[0] != 3) {
      ::dup2(p[0], 3);
      ::close(p[0]);
    }
    close_from(4);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
      if (devnull > 3) ::close(devnull);
    }
    qel_group_watch_loop(3);
    ::_exit(0);
  }
  ::close(p[0]);
  GroupWatcher w;
  w.write_ = Fd(p[1]);
  w.pid_ = pid;
  return w;
}

qel::Result<void, IoError> GroupWatcher::add(pid_t pgid) const {
  int v = static_cast<int>(pgid);
  const char* b = reinterpret_cast<const char*>(&v);
  std::size_t done = 0;
  while (done < sizeof v) {
    ssize_t n = ::write(write_.get(), b + done, sizeof v - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(last_os_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qel::platform::daemonize
