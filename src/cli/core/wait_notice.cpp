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
    : what_(proto::oneline::visible(what)), budget_(budget), fd_(fd) {
  if (::isatty(fd_) == 1) drawer_ = std::thread([this] { run(); });
}

WaitNotice::~WaitNotice() { finish(); }

void WaitNotice::finish() {
  {
    std::lock_guard g(mu_);
    done_ = true;
  }
  cv_.notify_all();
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
  return out + std::to_string((left_ms + 999) / 1000) + "s left";
}

void WaitNotice::run() {
  std::unique_lock g(mu_);
  auto next = start_ + kShowAfter;
  bool drawn = false;
  while (!cv_.wait_until(g, next, [this] { return done_; })) {
    platform::term::write_all(fd_, std::string(kErase) + line(what_, std::chrono::steady_clock::now() - start_, budget_));
    drawn = true;
    next += std::chrono::seconds(1);
  }
  if (drawn) platform::term::write_all(fd_, kErase);
}

}  // namespace qel::cli
