#include "platform/proc/child_pipes.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <stop_token>

#include "platform/fs/fs.hpp"
#include "platform/local_socket.hpp"
#include "platform/threads.hpp"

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

struct Output::Ending {
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> done{false};
};

namespace {

void poke(const Fd& wake) {
  std::uint64_t one = 1;
  if (wake) (void)!::write(wake.get(), &one, sizeof one);
}

// Waits for `events` on `fd` or a poke on `wake`; false when poked. A failed poll is left
// to the read or write that follows to report.
bool ready_or_woken(int fd, short events, int wake) {
  pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 || !p[1].revents;
  }
}

// The pipe's bytes to its end; nothing when `wake` (-1: none) was poked first.
std::optional<std::string> read_to_end(int fd, bool text, int wake) {
  std::string out;
  char buf[8192];
  for (;;) {
    if (wake >= 0 && !ready_or_woken(fd, POLLIN, wake)) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (text && !fs::is_utf8(out)) out.clear();
  return out;
}

// With a wake the descriptor is non-blocking, so that a poke ends a stalled write.
void feed(int fd, std::string_view input, int wake) {
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(fd, input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wake >= 0) {
      if (!ready_or_woken(fd, POLLOUT, wake)) return;
      continue;
    }
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void set_nonblocking(int fd, bool on) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

}  // namespace

Output& Output::operator=(Output&& o) noexcept {
  if (this != &o) {
    let_go();
    text_ = std::move(o.text_);
    end_ = std::move(o.end_);
  }
  return *this;
}

Output::~Output() { let_go(); }

void Output::let_go() {
  if (!end_) return;
  poke(end_->wake);
  threads::await_flag(end_->done);
  end_.reset();
}

std::string Output::get() {
  std::string out;
  try {
    out = text_.get();
  } catch (...) {
  }
  let_go();  // the text is in: the thread is past its read
  return out;
}

Output::operator std::future<std::string>() && {
  end_.reset();
  return std::move(text_);
}

Output start_reader(Fd fd, bool text) {
  // Shared, so that a thread that will not start leaves the pipe to the taker.
  auto pipe = std::make_shared<Fd>(std::move(fd));
  auto end = std::make_shared<Output::Ending>();
  auto promise = std::make_shared<std::promise<std::string>>();
  auto text_f = promise->get_future();
  auto started = threads::process_crew().start("", [pipe, text, end, promise](std::stop_token stop) {
    {
      std::stop_callback woken(stop, [&end] { poke(end->wake); });
      if (auto out = read_to_end(pipe->get(), text, end->wake.get())) promise->set_value(std::move(*out));
      pipe->reset();
    }
    end->done.store(true, std::memory_order_release);
    end->done.notify_all();
  });
  if (!started)
    return Output(std::async(std::launch::deferred,
                             [pipe, text] { return read_to_end(pipe->get(), text, -1).value_or(std::string()); }),
                  nullptr);
  return Output(std::move(text_f), std::move(end));
}

void start_feeder(Fd fd, std::string input) {
  ignore_sigpipe();
  auto pipe = std::make_shared<Fd>(std::move(fd));
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto bytes = std::make_shared<std::string>(std::move(input));
  if (*wake) set_nonblocking(pipe->get(), true);
  auto started = threads::process_crew().start("", [pipe, wake, bytes](std::stop_token stop) {
    std::stop_callback woken(stop, [&wake] { poke(*wake); });
    feed(pipe->get(), *bytes, wake->get());
    pipe->reset();
  });
  if (started) return;
  // Late rather than lost: the program takes its input while this one waits.
  set_nonblocking(pipe->get(), false);
  feed(pipe->get(), *bytes, -1);
}

std::string take(std::future<std::string>& f) {
  try {
    return f.get();
  } catch (...) {
    return {};
  }
}

std::string take(Output& o) { return o.get(); }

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
