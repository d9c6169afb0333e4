#include "platform/fs/umask.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs/fs.hpp"

namespace qel::platform::file_mask {

namespace {

std::atomic<int> g_user_mask{-1};

}  // namespace

std::optional<mode_t> parse_mask(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<unsigned>(c - '0');
  }
  if (v > 0777) return std::nullopt;
  return static_cast<mode_t>(v);
}

std::string format_mask(mode_t mask) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mask & 0777));
  return buf;
}

mode_t current_mask() {
  // /proc/self/status has "Umask:\t0022"; reading it leaves the mask alone, which a
  // umask() round trip would not for the other threads.
  if (auto text = fs::read_file("/proc/self/status")) {
    auto at = text->find("\nUmask:");
    if (at != std::string::npos) {
      auto start = text->find_first_not_of(" \t", at + 7);
      auto end = text->find('\n', start);
      if (start != std::string::npos)
        if (auto m = parse_mask(std::string_view(*text).substr(start, end - start))) return *m;
    }
  }
  mode_t m = ::umask(kPrivateMask);
  ::umask(m);
  return m;
}

void go_private() {
  mode_t user = 0;
  const char* carried = std::getenv(std::string(kUserMaskVar).c_str());
  if (auto m = carried ? parse_mask(carried) : std::nullopt) {
    user = *m;
  } else {
    user = ::umask(kPrivateMask);
    ::setenv(std::string(kUserMaskVar).c_str(), format_mask(user).c_str(), 1);
  }
  ::umask(kPrivateMask);
  g_user_mask.store(static_cast<int>(user));
}

mode_t user_mask() {
  int m = g_user_mask.load();
  return m >= 0 ? static_cast<mode_t>(m) : current_mask();
}

}  // namespace qel::platform::file_mask
