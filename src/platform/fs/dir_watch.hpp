// Waiting for something to change in one directory (an entry made, moved in, written
// or removed) in place of looking at it on a timer.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/fd.hpp"

namespace qel::platform::fs {

class DirWatch {
 public:
  // Changes to the entries named in `names` (every entry when it is empty). Where the
  // directory cannot be watched (it is missing, is removed later, or the system has no
  // watches left) every wait ends after `step` as news: the caller looks as it did on
  // its timer.
  DirWatch(const std::filesystem::path& dir, std::vector<std::string> names, std::chrono::milliseconds step);

  // True when a watched entry may have changed since the last wait (the news is taken),
  // or when `also` (a descriptor of the caller's, -1 for none) reads ready: its owner
  // takes what woke it (where the system gave no descriptor to wait with, the timer
  // alone). False once `until` passes or a stop is requested first.
  bool wait(std::stop_token stop, std::chrono::steady_clock::time_point until, int also = -1) {
    return wait(stop, until, std::span<const int>(&also, 1));
  }
  // The same beside several descriptors of the caller's (at most four).
  bool wait(std::stop_token stop, std::chrono::steady_clock::time_point until, std::span<const int> also);
  bool watching() const { return watch_.valid() && !lost_; }

 private:
  bool take_news();
  Fd watch_;
  Fd stop_;
  std::vector<std::string> names_;
  std::chrono::milliseconds step_;
  bool lost_ = false;
};

}  // namespace qel::platform::fs
