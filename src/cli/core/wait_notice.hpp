// A wait the user would otherwise sit through in silence: on a terminal, once it has
// taken about a second, one line on stderr says what is awaited and how long it has
// taken (or how long is left), redrawn in place each second and cleared at the end.
// Off a terminal nothing is written, so scripts and logs see no difference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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
  // A notice of its own drawing: `paint` gives the bytes to write for the time waited,
  // written at once and then each second, on a terminal or not; its end clears nothing,
  // for the caller draws the screen anew.
  using Paint = std::function<std::string(std::chrono::steady_clock::duration)>;
  WaitNotice(Paint paint, int fd);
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

  Paint paint_;
  int fd_;
  std::chrono::steady_clock::duration show_after_{};
  bool clear_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread drawer_;
};

}  // namespace qel::cli
