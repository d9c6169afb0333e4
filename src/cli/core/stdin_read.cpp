/*
 * Reads descriptor 0 either whole or one line at a time, retrying reads that a signal interrupts.
 */
#include "cli/core/stdin_read.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::cli {

namespace {

// Reads into `all` until the end; the errno of a failed read, or 0.
int read_stdin_into(std::string& all) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return 0;
    // The signal came before any byte was taken, so reading again loses nothing.
    if (errno == EINTR) continue;
    if (errno == EBADF) return 0;  // no standard input: nothing given
    return errno;
  }
}

}  // namespace

qel::Result<std::string, std::string> read_stdin_checked() {
  std::string all;
  if (int err = read_stdin_into(all); err != 0)
    return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  return all;
}

std::string read_stdin_to_end() {
  std::string all;
  read_stdin_into(all);
  return all;
}

std::optional<std::string> read_stdin_line() {
  std::string line;
  bool any = false;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // Set for a bare line feed too, so an empty line gives an empty string while the end of input
    // gives none.
    any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace qel::cli
