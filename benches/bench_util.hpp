// What the benches share beside the test home: the percentile counters and a tmux
// pane running /bin/sh to type into, the comparison every bench runs beside qel.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/e2e_home.hpp"

namespace qel::bench {

// The qel under test: QEL_BENCH_QEL names another build (an older one, to compare in
// the same minutes), else this build's.
inline const std::string& qel_bin() {
  static const std::string bin = [] {
    const char* v = std::getenv("QEL_BENCH_QEL");
    return std::string(v && *v ? v : QEL_BINARY);
  }();
  return bin;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median and 90th percentile of `ms` as the counters p50_ms and p90_ms.
inline void set_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
}

// Records one iteration begun at `t0`: its time in `ms` and as the manual time.
inline void lap(benchmark::State& state, std::vector<double>& ms, std::chrono::steady_clock::time_point t0) {
  auto dt = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ms.push_back(dt);
  state.SetIterationTime(dt / 1000.0);
}

// A 200x24 tmux session "b" on its own server socket, running /bin/sh; the server goes
// with it.
class TmuxPane {
 public:
  explicit TmuxPane(const std::filesystem::path& socket) : sock_(socket.string()) {
    tmux({"-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "200", "-y", "24", "/bin/sh"});
    auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (capture().find("$") == std::string::npos && std::chrono::steady_clock::now() < ready)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;
  ~TmuxPane() { tmux({"kill-server"}); }

  // send-keys with `keys` into the pane.
  void keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> a = {"send-keys", "-t", "b"};
    a.insert(a.end(), keys.begin(), keys.end());
    tmux(a);
  }
  std::string capture() const { return tmux({"capture-pane", "-p", "-t", "b"}, true); }
  // Captures the pane over and over until `needle` shows or `limit` passes.
  bool shows(const std::string& needle, std::chrono::steady_clock::time_point since,
             std::chrono::milliseconds limit) const {
    while (std::chrono::steady_clock::now() - since < limit)
      if (capture().find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::string tmux(std::vector<std::string> rest, bool capture = false) const {
    std::vector<std::string> a = {"tmux", "-S", sock_};
    a.insert(a.end(), rest.begin(), rest.end());
    return e2e::run(a, capture);
  }

  std::string sock_;
};

// A terminal of its own (80x24) running `argv` with `env` over this process's own.
class Pty {
 public:
  explicit Pty(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return pid_ > 0 && fd_ >= 0; }
  void type(std::string_view s) const { (void)!::write(fd_, s.data(), s.size()); }
  // Reads until `needle` shows in what came since the last call, or `limit` passes;
  // only a tail is kept, so a long output costs no more than its reads.
  bool until(std::string_view needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (tail_.find(needle) != std::string::npos) {
        tail_.clear();
        return true;
      }
      if (tail_.size() > needle.size()) tail_.erase(0, tail_.size() - needle.size());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      struct pollfd p {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      auto n = ::read(fd_, buf_, sizeof buf_);
      if (n <= 0) return false;
      tail_.append(buf_, static_cast<std::size_t>(n));
    }
  }
  // Reads whatever comes until the terminal has been quiet for `quiet`.
  void drain(std::chrono::milliseconds quiet) {
    for (;;) {
      struct pollfd p {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      if (::read(fd_, buf_, sizeof buf_) <= 0) break;
    }
    tail_.clear();
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string tail_;
  char buf_[65536];
};

}  // namespace qel::bench
