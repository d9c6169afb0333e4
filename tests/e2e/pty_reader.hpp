// A qel run on a pseudo-terminal of its own, read as it writes and typed into, and the
// seed in an otpauth URI that such a run shows.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "platform/proc/process.hpp"
#include "proto/base32.hpp"
#include "proto/totp.hpp"

namespace qel::e2e {

// One qel run on a terminal of its own: what it wrote, read as it comes, and what is
// typed into it.
class PtyReader {
 public:
  explicit PtyReader(qel::platform::PtyChild p) { pty_.emplace(std::move(p)); }
  PtyReader(const qel::e2e::TempHome& t, std::vector<std::string> args) {
    auto o = qel_options(std::move(args), t.env(), session_vars());
    o.env["NO_COLOR"] = "1";
    auto p = qel::platform::spawn_pty(o, 50, 200);
    if (!p) {
      error_ = p.error().error.text;
      return;
    }
    pty_.emplace(std::move(*p));
  }
  ~PtyReader() {
    if (pty_ && !waited_) (void)pty_->child.signal(SIGKILL), (void)pty_->child.wait();
  }
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;
  const std::string& error() const { return error_; }

  // Reads until `needle` has appeared after `from` (or the terminal closed, or the bound).
  bool seen(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (out_.find(needle, from) == std::string::npos) {
      if (!pty_ || closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{pty_->master.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(pty_->master.get(), buf, sizeof buf);
      if (n <= 0)
        closed_ = true;
      else
        out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& keys) { (void)!::write(pty_->master.get(), keys.data(), keys.size()); }
  // Reads to the end of output, then the exit code (-1 when it did not end in time).
  int finish(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    (void)seen(std::string(1, '\0'), 0, bound);  // never written: reads until closed
    if (!closed_) return -1;
    auto st = pty_->child.wait();
    waited_ = true;
    return st ? static_cast<int>(st->code) : -1;
  }
  const std::string& output() const { return out_; }

 private:
  std::optional<qel::platform::PtyChild> pty_;
  std::string out_, error_;
  bool closed_ = false, waited_ = false;
};

// The seed in an otpauth URI that starts at `at` in `text`.
inline std::optional<proto::totp::Seed> secret_of(const std::string& text, std::size_t at) {
  auto s = text.find("secret=", at);
  if (s == std::string::npos) return std::nullopt;
  s += 7;
  auto bytes = qel::proto::base32::decode(text.substr(s, text.find('&', s) - s));
  if (!bytes || bytes->size() != 20) return std::nullopt;
  proto::totp::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

}  // namespace qel::e2e
