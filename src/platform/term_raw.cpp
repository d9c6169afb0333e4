#include "platform/term_raw.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/result.hpp"

namespace qel::platform::term {

bool stdin_is_tty() { return ::isatty(0) == 1; }
bool stdout_is_tty() { return ::isatty(1) == 1; }

std::optional<WinSize> window_size() {
  for (int fd : {1, 0, 2}) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) return WinSize{ws.ws_row, ws.ws_col};
  }
  return std::nullopt;
}

RawMode::~RawMode() { disable(); }

RawMode::RawMode(RawMode&& o) noexcept : fd_(o.fd_), active_(o.active_), saved_(o.saved_) { o.active_ = false; }

RawMode& RawMode::operator=(RawMode&& o) noexcept {
  if (this != &o) {
    disable();
    fd_ = o.fd_;
    active_ = o.active_;
    saved_ = o.saved_;
    o.active_ = false;
  }
  return *this;
}

qel::Result<RawMode, std::string> RawMode::enable(int fd) {
  RawMode m;
  if (::tcgetattr(fd, &m.saved_) != 0) return std::unexpected(std::string(std::strerror(errno)));
  struct termios raw = m.saved_;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(std::string(std::strerror(errno)));
  m.fd_ = fd;
  m.active_ = true;
  return m;
}

void RawMode::disable() {
  if (!active_) return;
  active_ = false;
  (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qel::platform::term
