#include "platform/proc/child_pipes.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/local_socket.hpp"

namespace qel::platform::child_pipes {

qel::Result<Pipe, IoError> make_pipe(std::size_t capacity) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  // Past the system's limit the pipe keeps its default size, which still works.
  if (capacity) (void)::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

namespace {

// Waits for `events` on `fd` at most `idle`; false when the time ran out.
qel::Result<bool, IoError> ready(int fd, short events, std::chrono::milliseconds idle) {
  const auto deadline = std::chrono::steady_clock::now() + idle;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

}  // namespace

qel::Result<std::size_t, IoError> read_some(const Fd& fd, char* buf, std::size_t n, std::chrono::milliseconds idle) {
  QEL_TRY(got, ready(fd.get(), POLLIN, idle));
  if (!got) return std::unexpected(io_error(IoKind::TimedOut, "nothing to read for " + std::to_string(idle.count()) + "ms"));
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

qel::Result<void, IoError> write_all(const Fd& fd, std::string_view bytes, std::chrono::milliseconds idle) {
  ignore_sigpipe();
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) (void)::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK);
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd.get(), bytes.data(), bytes.size());
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return std::unexpected(last_os_error());
    QEL_TRY(room, ready(fd.get(), POLLOUT, idle));
    if (!room)
      return std::unexpected(io_error(IoKind::TimedOut, "the reader took nothing for " + std::to_string(idle.count()) + "ms"));
  }
  return {};
}

std::future<std::string> start_reader(Fd fd, bool text) {
  std::packaged_task<std::string()> task([fd = std::move(fd), text]() {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (text && !fs::is_utf8(out)) out.clear();
    return out;
  });
  auto f = task.get_future();
  std::thread(std::move(task)).detach();
  return f;
}

void start_feeder(Fd fd, std::string input) {
  ignore_sigpipe();
  std::thread([fd = std::move(fd), input = std::move(input)]() mutable {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd.get(), input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }).detach();
}

std::string take(std::future<std::string>& f) {
  try {
    return f.get();
  } catch (...) {
    return {};
  }
}

qel::Result<Finished, IoError> run_to_end(SpawnOptions o, const std::optional<std::string>& input,
                                          std::chrono::milliseconds limit) {
  QEL_TRY(out, make_pipe());
  QEL_TRY(err, make_pipe());
  std::optional<Pipe> in;
  if (input) {
    QEL_TRY(p, make_pipe());
    in = std::move(p);
  }
  o.null_stdio = true;
  o.stdout_fd = out.write.get();
  o.stderr_fd = err.write.get();
  if (in) o.stdin_fd = in->read.get();
  auto child = spawn(o);
  out.write.reset();
  err.write.reset();
  if (in) in->read.reset();
  if (!child) return std::unexpected(child.error());
  if (in) start_feeder(std::move(in->write), *input);
  auto out_f = start_reader(std::move(out.read), false);
  auto err_f = start_reader(std::move(err.read), true);
  QEL_TRY(st, child->wait_for(limit));
  if (!st) {
    (void)child->signal(SIGKILL);
    (void)child->wait();
    return std::unexpected(io_error(IoKind::TimedOut, o.program + " still ran after " + std::to_string(limit.count()) + "ms"));
  }
  return Finished{take(out_f), take(err_f), *st};
}

}  // namespace qel::platform::child_pipes
