// A seat sink that records what its writer wrote, and can stall or fail on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net/host/seats.hpp"
#include "wire/local/msg_net.hpp"

namespace qel::net::nethost::testing {

class FakeSink : public SeatSink {
 public:
  bool write(const wire::Envelope& env) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !stalled_; });
    if (fail_) return false;
    got_.push_back(env);
    cv_.notify_all();
    return true;
  }
  // Counted, then as a plain write: a stalled one waits until unstalled or given up.
  bool write_patiently(const wire::Envelope& env) override {
    {
      std::lock_guard g(mu_);
      ++patient_;
      cv_.notify_all();
    }
    return write(env);
  }
  void give_up() override {
    std::lock_guard g(mu_);
    given_up_ = true;
    fail_ = true;
    stalled_ = false;
    cv_.notify_all();
  }
  // Waits (bounded) until `n` patient writes have begun.
  bool wait_patient(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return patient_ >= n; });
  }
  bool given_up() {
    std::lock_guard g(mu_);
    return given_up_;
  }
  void log_lifecycle(std::string_view event, std::string_view detail) override {
    std::unique_lock lk(mu_);
    lines_.push_back(std::string(event) + " " + std::string(detail));
    cv_.notify_all();
    if (event == "stream-sub-writer-poison") cv_.wait(lk, [&] { return !log_stalled_; });
  }
  void note_trail(std::string_view note) override {
    std::lock_guard g(mu_);
    trail_.emplace_back(note);
  }
  const void* key() const override { return this; }

  void stall(bool on) {
    std::lock_guard g(mu_);
    stalled_ = on;
    cv_.notify_all();
  }
  // A failing writer's poison line waits (after it is recorded) while this is on.
  void stall_log(bool on) {
    std::lock_guard g(mu_);
    log_stalled_ = on;
    cv_.notify_all();
  }
  void fail(bool on) {
    std::lock_guard g(mu_);
    fail_ = on;
  }
  // Waits (bounded) until `n` envelopes were written.
  bool wait_count(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return got_.size() >= n; });
  }
  bool wait_line(std::string_view prefix, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] {
      for (auto& l : lines_)
        if (l.starts_with(prefix)) return true;
      return false;
    });
  }
  std::vector<wire::Envelope> got() {
    std::lock_guard g(mu_);
    return got_;
  }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::vector<std::string> trail() {
    std::lock_guard g(mu_);
    return trail_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool fail_ = false;
  bool log_stalled_ = false;
  bool given_up_ = false;
  std::size_t patient_ = 0;
  std::vector<wire::Envelope> got_;
  std::vector<std::string> lines_;
  std::vector<std::string> trail_;
};

// The seqs of the data events, and the next_seq of a final end event (or -1).
struct Seen {
  std::vector<std::uint64_t> seqs;
  std::vector<std::string> data;
  long long eof_next = -1;
};

inline Seen seen(const std::vector<wire::Envelope>& envs) {
  Seen s;
  for (auto& e : envs) {
    if (e.kind == "net-stream-data") {
      auto d = wire::read_payload<wire::msg::NetStreamData>(e).value();
      s.seqs.push_back(d.seq);
      s.data.push_back(d.data_b64.decode().value());
    } else if (e.kind == "net-stream-eof") {
      s.eof_next = static_cast<long long>(wire::read_payload<wire::msg::NetStreamEof>(e).value().next_seq);
    }
  }
  return s;
}

}  // namespace qel::net::nethost::testing
