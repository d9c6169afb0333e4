/*
 * Redraws a waiting line from a thread of its own until finish() stops it. The constructor starts
 * that thread, which sleeps on the condition variable and wakes for the next second or for the
 * end. The mutex guards `done_` and is also held while painting, so a paint function must not call
 * finish().
 */
#include "cli/core/wait_notice.hpp"

#include <unistd.h>

#include "platform/term_raw.hpp"
#include "proto/oneline.hpp"

namespace qel::cli {

namespace {

// Long enough that a quick answer never flickers a line onto the screen.
constexpr auto kShowAfter = std::chrono::seconds(1);
constexpr std::string_view kErase = "\r\x1b[K";

}  // namespace

WaitNotice::WaitNotice(std::string what, std::optional<std::chrono::seconds> budget, int fd)
    : paint_([what = proto::oneline::visible(what), budget](std::chrono::steady_clock::duration elapsed) {
        return std::string(kErase) + line(what, elapsed, budget);
      }),
      fd_(fd),
      show_after_(kShowAfter),
      clear_(true) {
  if (::isatty(fd_) == 1) drawer_ = std::thread([this] { run(); });
}

WaitNotice::WaitNotice(Paint paint, int fd) : paint_(std::move(paint)), fd_(fd) {
  drawer_ = std::thread([this] { run(); });
}

WaitNotice::~WaitNotice() { finish(); }

void WaitNotice::finish() {
  {
    std::lock_guard g(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // The join means nothing more is written once finish() returns; a second call finds no thread to
  // join.
  if (drawer_.joinable()) drawer_.join();
}

std::string WaitNotice::line(std::string_view what, std::chrono::steady_clock::duration elapsed,
                             std::optional<std::chrono::seconds> budget) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  std::string out = std::string(what) + "… ";
  if (!budget) return out + std::to_string(duration_cast<seconds>(elapsed).count()) + "s";
  auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*budget - elapsed).count();
  if (left_ms < 0) left_ms = 0;
  // Rounded up, so 4200 ms left reads "5s left" and 0 shows only when the budget is spent.
  return out + std::to_string((left_ms + 999) / 1000) + "s left";
}

void WaitNotice::run() {
  std::unique_lock g(mu_);
  auto next = start_ + show_after_;
  bool drawn = false;
  while (!cv_.wait_until(g, next, [this] { return done_; })) {
    platform::term::write_all(fd_, paint_(std::chrono::steady_clock::now() - start_));
    drawn = true;
    // Counted from the planned time, not from now, so slow writes do not make the seconds drift.
    next += std::chrono::seconds(1);
  }
  // A wait that ended before its first drawing leaves the terminal untouched.
  if (drawn && clear_) platform::term::write_all(fd_, kErase);
}

}  // namespace qel::cli
