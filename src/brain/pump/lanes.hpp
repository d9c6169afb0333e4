// Each peer's pushes and pulls go on apart from every other peer's. A peer's work is
// run on seats of one kind at a time: `Live` for the small feeds that keep the mesh
// live (registry rows, seals), `Notices` for the notifications written since its
// connection began, whatever their size, `Bulk` for the long ones (a whole set of
// notifications, pulls). A seat is a
// thread with its own connection to the broker, so a write the broker holds while a
// peer takes it slowly holds that seat and nothing else; a peer holds at most one seat
// of each kind at once, and at most kLaneSeats peers are served at once in each kind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::brain::pump {

enum class SeatKind : std::uint8_t { Live, Notices, Bulk };
inline constexpr SeatKind kSeatKinds[] = {SeatKind::Live, SeatKind::Notices, SeatKind::Bulk};

// Peers served at once in each kind; past it a peer's work waits for a seat to free.
inline constexpr std::size_t kLaneSeats = 16;

// `Conn` is the seat's connection: made on the seat's first work, made again after a
// work that timed out (its answers may still come), shut (`shutdown() const`) when the
// pool stops, so that a wait on it ends.
template <class Conn>
class LanePool {
 public:
  using Clock = std::chrono::steady_clock;
  using Connect = std::function<qel::Result<Conn, std::string>()>;
  using Work = std::function<qel::Result<void, platform::IoError>(SeatKind, const std::string& peer, Conn&)>;
  // A seat that could not connect: its work is dropped until posted again.
  using Unconnected = std::function<void(SeatKind, const std::string& peer, const std::string& why)>;

  LanePool(std::size_t seats, Connect connect, Work work, Unconnected unconnected = {})
      : seats_(seats), connect_(std::move(connect)), work_(std::move(work)), unconnected_(std::move(unconnected)) {}
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;
  ~LanePool() { stop(); }

  // The peer has work of `kind`: it runs on a seat as one frees. Posted while it runs,
  // it runs once more after; posted while it waits, once.
  void post(SeatKind kind, const std::string& peer) {
    std::lock_guard g(m_);
    if (stopping_) return;
    auto& k = kinds_[index(kind)];
    auto& s = k.slots[peer];
    if (s.running) {
      s.again = true;
      return;
    }
    if (s.queued) return;
    s.queued = true;
    k.queue.push_back(peer);
    if (k.idle == 0 && k.seats.size() < seats_) {
      auto conn = std::make_shared<std::optional<Conn>>();
      conns_.push_back(conn);
      k.seats.emplace_back([this, kind, conn] { seat(kind, *conn); });
    } else {
      cv_.notify_all();
    }
  }

  // The peers whose work of `kind` runs now, and since when.
  std::map<std::string, Clock::time_point> running(SeatKind kind) const {
    std::lock_guard g(m_);
    std::map<std::string, Clock::time_point> out;
    for (const auto& [peer, s] : kinds_[index(kind)].slots)
      if (s.running) out.emplace(peer, s.since);
    return out;
  }
  std::size_t seats(SeatKind kind) const {
    std::lock_guard g(m_);
    return kinds_[index(kind)].seats.size();
  }

  // Ends every seat: the connections are shut, so a work waiting on one ends too.
  void stop() {
    std::vector<std::thread> joined;
    {
      std::lock_guard g(m_);
      stopping_ = true;
      for (auto& c : conns_)
        if (*c) (*c)->shutdown();
      for (auto& k : kinds_)
        for (auto& t : k.seats) joined.push_back(std::move(t));
      for (auto& k : kinds_) k.seats.clear();
    }
    cv_.notify_all();
    for (auto& t : joined)
      if (t.joinable()) t.join();
  }

 private:
  struct Slot {
    bool queued = false, running = false, again = false;
    Clock::time_point since{};
  };
  struct Kind {
    std::deque<std::string> queue;
    std::map<std::string, Slot> slots;
    std::vector<std::thread> seats;
    std::size_t idle = 0;
  };
  static std::size_t index(SeatKind k) { return static_cast<std::size_t>(k); }

  void seat(SeatKind kind, std::optional<Conn>& conn) {
    auto& k = kinds_[index(kind)];
    std::unique_lock l(m_);
    for (;;) {
      ++k.idle;
      cv_.wait(l, [&] { return stopping_ || !k.queue.empty(); });
      --k.idle;
      if (stopping_) return;
      const std::string peer = k.queue.front();
      k.queue.pop_front();
      {
        auto& s = k.slots[peer];
        s.queued = false;
        s.running = true;
        s.since = Clock::now();
      }
      bool ran = true;
      if (!conn) {
        l.unlock();
        auto made = connect_();
        l.lock();
        if (stopping_) return;
        if (made) {
          conn.emplace(std::move(*made));
        } else {
          ran = false;
          if (unconnected_) {
            l.unlock();
            unconnected_(kind, peer, made.error());
            l.lock();
          }
        }
      }
      if (ran) {
        l.unlock();
        auto r = work_(kind, peer, *conn);
        l.lock();
        // Its answers may still come: the next work gets a connection of its own.
        if (!r && r.error().is(platform::IoKind::TimedOut)) {
          conn.reset();
          if (stopping_) return;
        }
      }
      auto& s = k.slots[peer];
      s.running = false;
      if (std::exchange(s.again, false) && ran) {
        s.queued = true;
        k.queue.push_back(peer);
      } else {
        k.slots.erase(peer);
      }
    }
  }

  const std::size_t seats_;
  Connect connect_;
  Work work_;
  Unconnected unconnected_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  Kind kinds_[std::size(kSeatKinds)];
  std::vector<std::shared_ptr<std::optional<Conn>>> conns_;
  bool stopping_ = false;
};

}  // namespace qel::brain::pump
