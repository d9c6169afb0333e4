#include "platform/proc/child_pipes.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/local_socket.hpp"

namespace qel::platform::child_pipes {

qel::Result<Pipe, IoError> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return Pipe{Fd(p[0]), Fd(p[1])};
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

}  // namespace qel::platform::child_pipes
