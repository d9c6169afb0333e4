// The sending half of a remote attach: record lines to the peer, in the order they were
// given. A line that finds nothing going out goes at once on the caller's thread, so a
// typed key's echo waits for no other thread; while lines come faster than that, they
// gather and a sender thread of the gather's own takes all that is ready in one send,
// the caller waiting only while a whole batch still waits to go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/threads.hpp"

namespace qel::client::rattach {

template <class E>
class SendGather {
 public:
  // The most a send carries, and what may wait beside the one going out.
  static constexpr std::size_t kBatch = 256 * 1024;
  // A send that comes within this of the last one is taken for part of a flood.
  static constexpr std::chrono::milliseconds kFloodGap{1};

  // One send of the road: the bytes, and whether the stream ends after them.
  using SendFn = std::function<qel::Result<void, E>(std::string_view bytes, bool finish)>;

  // `room_wait` bounds a caller's wait for room; `no_room` is the failure past it.
  SendGather(SendFn send, std::chrono::milliseconds room_wait, std::function<E()> no_room)
      : send_(std::move(send)), room_wait_(room_wait), no_room_(std::move(no_room)) {}
  ~SendGather() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    crew_.stop();
    crew_.join();
  }
  SendGather(const SendGather&) = delete;
  SendGather& operator=(const SendGather&) = delete;

  // Queues the bytes (or sends them at once); `finish` ends the stream after them and
  // returns once everything has gone. A failed send fails this and every later call.
  qel::Result<void, E> send(std::string_view bytes, bool finish) {
    std::unique_lock g(mu_);
    if (failed_) return std::unexpected(*failed_);
    const bool flooding = busy_ || !waiting_.empty() || Clock::now() - last_done_ < kFloodGap;
    if (!flooding) return send_out(g, bytes, finish);
    if (!started_) {
      started_ = static_cast<bool>(crew_.start("", [this] { run(); }));
      if (!started_) {
        // No thread: the caller sends, after whatever is going out now.
        cv_.wait(g, [&] { return !busy_; });
        std::string all = std::move(waiting_);
        waiting_.clear();
        all.append(bytes);
        return send_out(g, all, finish || finish_);
      }
    }
    if (!cv_.wait_for(g, room_wait_, [&] { return failed_ || waiting_.size() < kBatch; }))
      return std::unexpected(no_room_());
    if (failed_) return std::unexpected(*failed_);
    waiting_.append(bytes);
    finish_ = finish_ || finish;
    cv_.notify_all();
    if (!finish) return {};
    // The end goes last: the caller returns once it has.
    cv_.wait(g, [&] { return failed_ || (waiting_.empty() && !busy_ && !finish_); });
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    std::unique_lock g(mu_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || (!busy_ && (!waiting_.empty() || finish_)); });
      if (busy_ || (waiting_.empty() && !finish_)) return;  // stopping with nothing left to send
      std::string batch = std::move(waiting_);
      waiting_.clear();
      const bool last = std::exchange(finish_, false);
      // What waited behind a failed send goes nowhere; its callers have the failure.
      if (failed_) {
        cv_.notify_all();
        continue;
      }
      (void)send_out(g, batch, last);
    }
  }

  // Sends with the lock let go meanwhile; whoever comes next waits for it to finish.
  qel::Result<void, E> send_out(std::unique_lock<std::mutex>& g, std::string_view what, bool last) {
    busy_ = true;
    g.unlock();
    auto r = send_(what, last);
    g.lock();
    busy_ = false;
    last_done_ = Clock::now();
    if (!r) failed_ = r.error();
    cv_.notify_all();
    return r;
  }

  SendFn send_;
  std::chrono::milliseconds room_wait_;
  std::function<E()> no_room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string waiting_;
  bool finish_ = false;
  bool busy_ = false;  // a send is going out, on either thread
  bool stop_ = false;
  bool started_ = false;
  std::optional<E> failed_;
  Clock::time_point last_done_{};
  platform::threads::Crew crew_;
};

}  // namespace qel::client::rattach
