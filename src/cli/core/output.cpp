#include "cli/core/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cli/core/fault.hpp"
#include "proto/json.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

namespace {

std::recursive_mutex& stream_lock() {
  static std::recursive_mutex m;
  return m;
}

void print_fd(int fd, std::string_view text, const char* stream) {
  std::lock_guard guard(stream_lock());
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // A reader of standard output that went away ends the run quietly; one of
      // standard error leaves the command's own outcome and exit code alone.
      if (err == EPIPE && fd == STDOUT_FILENO) ::_exit(0);
      if (err == EPIPE || err == EBADF) return;
      internal_failure(std::string("failed printing to ") + stream + ": " + std::strerror(err) + " (os error " +
                       std::to_string(err) + ")");
    }
    if (n == 0) internal_failure(std::string("failed printing to ") + stream + ": failed to write whole buffer");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void print_stdout(std::string_view text) { print_fd(STDOUT_FILENO, text, "stdout"); }
void print_stderr(std::string_view text) { print_fd(STDERR_FILENO, text, "stderr"); }

std::string shown_text(std::string_view text) { return proto::oneline::visible(text); }

std::size_t shown_width(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : shown_text(text)) n += (c & 0xC0) != 0x80;
  return n;
}

std::string shown_padded(std::string_view text, std::size_t width) {
  std::string out = shown_text(text);
  for (std::size_t n = shown_width(out); n < width; ++n) out += ' ';
  return out;
}

void print_shown_line(std::string_view line) { print_stdout(shown_text(line) + "\n"); }

std::string json_text(const proto::json::JsonValue& value) { return proto::json::to_pretty_shown(value); }

void print_json(const proto::json::JsonValue& value) { print_stdout(json_text(value) + "\n"); }

std::string json_line(const proto::json::JsonValue& value) { return proto::json::to_compact_shown(value); }

void print_json_line(const proto::json::JsonValue& value) { print_stdout(json_line(value) + "\n"); }

void flush_standard_streams() {
  std::fflush(nullptr);
}

}  // namespace qel::cli
