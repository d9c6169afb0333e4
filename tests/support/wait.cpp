/*
 * Blocks the caller until a condition holds or a bound passes, timed on the steady clock so that
 * setting the system time moves no deadline.
 */
#include "support/wait.hpp"

#include <poll.h>
#include <unistd.h>

#include <thread>

namespace qel::test {

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds bound, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(step);
  }
  // The last sleep can overrun the deadline; a condition met during it still counts.
  return ok();
}

bool read_until(int fd, std::string& got, const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a signal's interruption goes round again, where the time left decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qel::test
