// A wait the user would otherwise sit through in silence: on a terminal, once it has
// taken about a second, one line on stderr says what is awaited and how long it has
// taken (or how long is left), redrawn in place each second and cleared at the end.
// Off a terminal nothing is written, so scripts and logs see no difference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qel::cli {

class WaitNotice {
 public:
  // `what` reads as the start of a sentence, e.g. "Connecting to nodeB". With a
  // `budget` the line counts down what is left of it; without, it counts up.
  explicit WaitNotice(std::string what, std::optional<std::chrono::seconds> budget = std::nullopt,
                      int fd = 2);
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  // Ends the notice now (clearing its line); the destructor does it otherwise.
  void finish();

  // The line as drawn after `elapsed` (without the carriage return and erase).
  static std::string line(std::string_view what, std::chrono::steady_clock::duration elapsed,
                          std::optional<std::chrono::seconds> budget);

 private:
  void run();

  std::string what_;
  std::optional<std::chrono::seconds> budget_;
  int fd_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread drawer_;
};

}  // namespace qel::cli
