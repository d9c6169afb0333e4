// The pump's seats with connections and work of the test's own: a peer whose work does
// not end holds its own seat only, the seats of a kind are bounded, a peer's work of one
// kind runs one at a time, and a work that timed out gets a fresh connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brain/pump/lanes.hpp"

namespace {
namespace lanes_test {

using namespace std::chrono_literals;
using qel::brain::pump::kLaneSeats;
using qel::brain::pump::LanePool;
using qel::brain::pump::SeatKind;
using qel::platform::IoError;
using qel::platform::IoKind;

// What the works did, and what they wait for; every wait ends when the test says so or
// the pool shuts the connection.
struct Board {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, int> runs;  // finished works by "kind/peer"
  std::set<std::string> held;       // "kind/peer" whose work waits until released
  std::set<std::string> running;
  std::size_t most_at_once = 0;
  int connections = 0;
  bool shut = false;
  std::set<std::string> time_out;  // peers whose work ends timed out

  // Woken by the works; what the pool itself shows is looked at every few milliseconds.
  // The bound is for a broken pool only: every wait here ends on the event it asks for.
  template <class Pred>
  bool wait(Pred p) {
    std::unique_lock l(m);
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!p()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv.wait_for(l, 5ms);
    }
    return true;
  }
  void release(const std::string& k) {
    std::lock_guard g(m);
    held.erase(k);
    cv.notify_all();
  }
};

struct Conn {
  Board* board;
  int id;
  void shutdown() const {
    std::lock_guard g(board->m);
    board->shut = true;
    board->cv.notify_all();
  }
};

std::string key(SeatKind k, const std::string& peer) { return (k == SeatKind::Live ? "live/" : "bulk/") + peer; }

LanePool<Conn>::Work work_on(Board& b) {
  return [&b](SeatKind kind, const std::string& peer, Conn&) -> qel::Result<void, IoError> {
    std::unique_lock l(b.m);
    const auto k = key(kind, peer);
    b.running.insert(k);
    b.most_at_once = std::max(b.most_at_once, b.running.size());
    b.cv.notify_all();
    b.cv.wait(l, [&] { return b.shut || !b.held.contains(k); });
    b.running.erase(k);
    ++b.runs[k];
    b.cv.notify_all();
    if (b.time_out.contains(peer)) return std::unexpected(qel::platform::io_error(IoKind::TimedOut, "stalled"));
    return {};
  };
}

LanePool<Conn>::Connect connect_on(Board& b) {
  return [&b]() -> qel::Result<Conn, std::string> {
    std::lock_guard g(b.m);
    return Conn{&b, ++b.connections};
  };
}

int runs(Board& b, SeatKind k, const std::string& peer) {
  auto it = b.runs.find(key(k, peer));
  return it == b.runs.end() ? 0 : it->second;
}

// A peer whose work never ends holds one seat of its kind; the other peers' work, and
// its own of the other kind, go on round after round beside it.
TEST(LanePool, APeerWhoseWorkDoesNotEndHoldsOnlyItsOwnSeat) {
  Board b;
  b.held = {"bulk/slow"};
  LanePool<Conn> pool(2, connect_on(b), work_on(b));
  pool.post(SeatKind::Bulk, "slow");
  ASSERT_TRUE(b.wait([&] { return b.running.contains("bulk/slow"); }));
  for (int round = 1; round <= 5; ++round) {
    for (const char* peer : {"b", "c", "d"})
      for (auto kind : {SeatKind::Live, SeatKind::Bulk}) pool.post(kind, peer);
    pool.post(SeatKind::Live, "slow");
    ASSERT_TRUE(b.wait([&] {
      for (const char* peer : {"b", "c", "d"})
        if (runs(b, SeatKind::Live, peer) < round || runs(b, SeatKind::Bulk, peer) < round) return false;
      return runs(b, SeatKind::Live, "slow") >= round;
    })) << "round " << round;
  }
  {
    std::lock_guard g(b.m);
    EXPECT_EQ(runs(b, SeatKind::Bulk, "slow"), 0);
  }
  const auto busy = pool.running(SeatKind::Bulk);
  EXPECT_TRUE(busy.contains("slow"));
  EXPECT_LE(pool.seats(SeatKind::Bulk), 2u);
  b.release("bulk/slow");
  EXPECT_TRUE(b.wait([&] { return runs(b, SeatKind::Bulk, "slow") == 1; }));
}

// At most kLaneSeats peers are served at once in a kind; the next waits for a seat and
// runs as one frees, and none is lost.
TEST(LanePool, AtMostTheSeatBoundOfPeersAreServedAtOnceAndTheRestWaitForASeat) {
  Board b;
  std::vector<std::string> peers;
  for (std::size_t i = 0; i < kLaneSeats + 3; ++i) peers.push_back("p" + std::to_string(i));
  for (const auto& p : peers) b.held.insert("live/" + p);
  LanePool<Conn> pool(kLaneSeats, connect_on(b), work_on(b));
  for (const auto& p : peers) pool.post(SeatKind::Live, p);
  ASSERT_TRUE(b.wait([&] { return b.running.size() == kLaneSeats; }));
  EXPECT_EQ(pool.running(SeatKind::Live).size(), kLaneSeats);
  EXPECT_EQ(pool.seats(SeatKind::Live), kLaneSeats);
  // One freed seat takes one waiting peer.
  b.release("live/" + peers.front());
  ASSERT_TRUE(b.wait([&] { return runs(b, SeatKind::Live, peers.front()) == 1 && b.running.size() == kLaneSeats; }));
  for (const auto& p : peers) b.release("live/" + p);
  ASSERT_TRUE(b.wait([&] {
    for (const auto& p : peers)
      if (runs(b, SeatKind::Live, p) != 1) return false;
    return true;
  }));
  std::lock_guard g(b.m);
  EXPECT_EQ(b.most_at_once, kLaneSeats);
}

// A peer's work of one kind runs one at a time: posts while it waits make one run, a
// post while it runs makes one more after it.
TEST(LanePool, APeersPostsWhileItRunsOrWaitsMakeOneRunMoreAtMost) {
  Board b;
  b.held = {"live/a"};
  LanePool<Conn> pool(4, connect_on(b), work_on(b));
  pool.post(SeatKind::Live, "a");
  ASSERT_TRUE(b.wait([&] { return b.running.contains("live/a"); }));
  for (int i = 0; i < 5; ++i) pool.post(SeatKind::Live, "a");
  b.release("live/a");
  ASSERT_TRUE(b.wait([&] { return runs(b, SeatKind::Live, "a") == 2 && pool.running(SeatKind::Live).empty(); }));
  // Nothing more was asked for: a later post runs once again.
  pool.post(SeatKind::Live, "a");
  ASSERT_TRUE(b.wait([&] { return runs(b, SeatKind::Live, "a") == 3; }));
  std::lock_guard g(b.m);
  EXPECT_EQ(b.most_at_once, 1u);
}

// A work that timed out may still get answers on its connection: the seat's next work
// runs on a new one. Other results keep it.
TEST(LanePool, AWorkThatTimedOutLeavesItsSeatANewConnection) {
  Board b;
  LanePool<Conn> pool(1, connect_on(b), work_on(b));
  pool.post(SeatKind::Live, "a");
  ASSERT_TRUE(b.wait([&] { return runs(b, SeatKind::Live, "a") == 1; }));
  pool.post(SeatKind::Live, "b");
  ASSERT_TRUE(b.wait([&] { return runs(b, SeatKind::Live, "b") == 1; }));
  {
    std::lock_guard g(b.m);
    EXPECT_EQ(b.connections, 1);
    b.time_out.insert("a");
  }
  pool.post(SeatKind::Live, "a");
  ASSERT_TRUE(b.wait([&] { return runs(b, SeatKind::Live, "a") == 2; }));
  pool.post(SeatKind::Live, "b");
  ASSERT_TRUE(b.wait([&] { return runs(b, SeatKind::Live, "b") == 2; }));
  std::lock_guard g(b.m);
  EXPECT_EQ(b.connections, 2);
}

// Stopping shuts the seats' connections, so a work waiting on one ends and the pool
// goes; nothing posted after runs.
TEST(LanePool, StoppingEndsAWorkWaitingOnItsConnection) {
  Board b;
  b.held = {"bulk/a"};
  auto pool = std::make_unique<LanePool<Conn>>(2, connect_on(b), work_on(b));
  pool->post(SeatKind::Bulk, "a");
  ASSERT_TRUE(b.wait([&] { return b.running.contains("bulk/a"); }));
  pool->stop();
  pool->post(SeatKind::Live, "b");
  pool.reset();
  std::lock_guard g(b.m);
  EXPECT_TRUE(b.shut);
  EXPECT_EQ(runs(b, SeatKind::Bulk, "a"), 1);
  EXPECT_EQ(runs(b, SeatKind::Live, "b"), 0);
}

}  // namespace lanes_test
}  // namespace
