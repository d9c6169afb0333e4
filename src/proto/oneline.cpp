#include "proto/oneline.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace qel::proto::oneline {

std::string escape_one_line(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

namespace {
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}
}  // namespace

void write_stderr(std::string_view line) {
  std::lock_guard guard(stderr_lock());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void emit(std::string_view text) { write_stderr(escape_one_line(text)); }

}  // namespace qel::proto::oneline
