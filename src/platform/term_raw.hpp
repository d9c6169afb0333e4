// The controlling terminal as the attach client and the code prompts use it: raw mode
// on standard input (restored by the guard), the window size of standard output, and
// the terminal checks.
#pragma once

#include <termios.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace qel::platform::term {

bool stdin_is_tty();
bool stdout_is_tty();

struct WinSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const WinSize&) const = default;
};

// The window size of standard output (then standard input); none when neither is a
// terminal or the size reads as zero.
std::optional<WinSize> window_size();

// Raw mode on a terminal descriptor. The saved settings are put back on `disable` or
// when the guard goes away.
class RawMode {
 public:
  RawMode() = default;
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  RawMode(RawMode&& o) noexcept;
  RawMode& operator=(RawMode&& o) noexcept;

  static qel::Result<RawMode, std::string> enable(int fd = 0);
  void disable();
  bool active() const { return active_; }

 private:
  int fd_ = -1;
  bool active_ = false;
  struct termios saved_ {};
};

// Writes every byte to a descriptor, retrying short writes and EINTR.
bool write_all(int fd, std::string_view bytes);

}  // namespace qel::platform::term
