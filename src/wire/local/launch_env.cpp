#include "wire/local/launch_env.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/result.hpp"
#include "wire/codec/unicode_upper.hpp"

namespace qel::wire {

namespace launch {
bool env_name_less(std::string_view a, std::string_view b) {
  // UTF-8 byte order is code point order, so a plain byte comparison of the
  // upper-cased names is the whole rule.
  const std::string ua = unicode_upper::to_upper(a);
  const std::string ub = unicode_upper::to_upper(b);
  return std::string_view(ua) < std::string_view(ub);
}
}  // namespace launch

namespace servicehost {
qel::Result<void, platform::IoError> write_stderr_line(int fd, std::string_view text) {
  const std::string line = with_trailing_newline(text);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No standard error at all: nothing to report to.
      if (errno == EBADF && done == 0) return {};
      return std::unexpected(platform::from_errno(errno));
    }
    if (n == 0)
      return std::unexpected(
          platform::io_error(platform::IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}
}  // namespace servicehost

namespace selfupdate {
platform::IoError done_before_offer() {
  return platform::io_error(platform::IoKind::Other, "peer sent Done before any Offer");
}
}  // namespace selfupdate

}  // namespace qel::wire
