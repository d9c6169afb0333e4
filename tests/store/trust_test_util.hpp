// Helpers for the trust-store tests: captured standard-error lines.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace trust_test {

// Runs `fn` with standard error captured; gives the lines written (each without its
// line feed). A last line without a line feed is given too, marked by `unterminated`.
struct Captured {
  std::vector<std::string> lines;
  bool unterminated = false;
  std::string raw;
};

template <class Fn>
Captured capture_stderr(Fn&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  Captured c;
  c.raw = ::testing::internal::GetCapturedStderr();
  std::size_t start = 0;
  while (start < c.raw.size()) {
    auto nl = c.raw.find('\n', start);
    if (nl == std::string::npos) {
      c.lines.push_back(c.raw.substr(start));
      c.unterminated = true;
      break;
    }
    c.lines.push_back(c.raw.substr(start, nl - start));
    start = nl + 1;
  }
  return c;
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace trust_test
