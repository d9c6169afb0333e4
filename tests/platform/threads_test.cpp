#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.hpp"
#include "platform/threads.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::platform::threads {
namespace {

using namespace std::chrono_literals;

// The result comes whether the work is through before the taker arrives, just after
// (within the spin) or long after (the join); a taker that never asks still waits for
// the work before the work's state goes.
TEST(Early, TheResultComesHoweverLongTheWorkTakes) {
  for (auto work_time : {0ms, 1ms, 30ms}) {
    SCOPED_TRACE(work_time.count());
    Early<std::string> early("qel-test-early", [work_time] {
      std::this_thread::sleep_for(work_time);
      return std::string("found");
    });
    ASSERT_TRUE(early.started());
    auto& got = early.take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "found");
    EXPECT_EQ(&early.take(), &got);  // taken again: the same result, nothing run twice
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    Early<int> unasked("qel-test-early", [ran] {
      std::this_thread::sleep_for(20ms);
      ran->store(true);
      return 1;
    });
  }
  EXPECT_TRUE(ran->load());
}

// Work that throws leaves the result empty for the taker to do the work itself.
TEST(Early, WorkThatThrowsLeavesNoResult) {
  Early<int> early("qel-test-early", []() -> int { throw std::runtime_error("no memory"); });
  ASSERT_TRUE(early.started());
  EXPECT_FALSE(early.take().has_value());
}

// A result that owns something is moved out by the taker and still released once.
TEST(Early, AResultMovedOutIsTheTakersAlone) {
  Early<std::unique_ptr<int>> early("qel-test-early", [] { return std::make_unique<int>(7); });
  auto& got = early.take();
  ASSERT_TRUE(got.has_value() && *got);
  std::unique_ptr<int> mine = std::move(*got);
  EXPECT_EQ(*mine, 7);
}

// Work that follows the result runs after the taker has it, and the Early waits for it
// before it goes; the taker does not wait for it to take the result.
TEST(Early, WorkAfterTheResultIsWaitedForOnlyAtTheEnd) {
  auto after_done = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    Early<int> early(
        "qel-test-early", [] { return 5; },
        [after_done, release] {
          while (!release->load()) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(20ms);
          after_done->store(true);
        });
    auto& got = early.take();  // would never return if it waited for the work after
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 5);
    EXPECT_FALSE(after_done->load());
    release->store(true);
  }
  EXPECT_TRUE(after_done->load());

  // Work after a result that threw still runs, and a throw of its own goes nowhere.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    Early<int> failing(
        "qel-test-early", []() -> int { throw std::runtime_error("no memory"); },
        [ran] {
          ran->store(true);
          throw std::runtime_error("no memory either");
        });
    EXPECT_FALSE(failing.take().has_value());
  }
  EXPECT_TRUE(ran->load());
}

// A crew's threads see its stop, and the crew is gone only once each has ended: the
// stop callback is how a thread blocked elsewhere (here, on a flag) is woken.
TEST(Crew, StopWakesEachThreadAndTheCrewJoinsThemAll) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    Crew crew;
    std::atomic<bool> poked{false};
    std::stop_callback wake(crew.token(), [&] {
      poked.store(true);
      poked.notify_all();
    });
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(crew.start("qel-test-crew", [ended](std::stop_token stop) {
        while (!stop.stop_requested()) nap(stop, std::chrono::hours(1));
        ended->fetch_add(1);
      }));
    ASSERT_TRUE(crew.start("", [&poked, ended] {
      await_flag(poked);
      ended->fetch_add(1);
    }));
    EXPECT_EQ(crew.running(), 5u);
    crew.stop();  // while `wake` still hangs on the token
  }
  EXPECT_EQ(ended->load(), 5);
}

// Threads that ended are let go as the next starts; a stopped crew starts nothing; a
// crew thread that joins its own crew waits for the others, not for itself.
TEST(Crew, EndedThreadsAreReapedAndAStoppedCrewStartsNothing) {
  Crew crew;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(crew.start("", [&ran] { ran.fetch_add(1); }));
  crew.join();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(crew.running(), 0u);

  // The other ends only once the joiner is about to join.
  std::atomic<bool> joining{false}, other_done{false}, joined{false};
  ASSERT_TRUE(crew.start("", [&joining, &other_done] {
    await_flag(joining);
    other_done.store(true);
  }));
  ASSERT_TRUE(crew.start("", [&] {
    joining.store(true);
    joining.notify_all();
    crew.join();
    joined.store(other_done.load());
  }));
  crew.join();
  EXPECT_TRUE(joined.load());

  crew.stop();
  bool ran_after = false;
  EXPECT_FALSE(crew.start("", [&ran_after] { ran_after = true; }));
  crew.join();
  EXPECT_FALSE(ran_after);
}

// A crew's bounded wait gives up while a thread still runs and sees the last one end.
TEST(Crew, WaitIdleGivesUpOnARunningThreadAndSeesItEnd) {
  Crew crew;
  EXPECT_TRUE(crew.wait_idle(0ms));
  std::atomic<bool> release{false};
  ASSERT_TRUE(crew.start("", [&release] { await_flag(release); }));
  EXPECT_FALSE(crew.wait_idle(20ms));
  EXPECT_EQ(crew.running(), 1u);
  release.store(true);
  release.notify_all();
  EXPECT_TRUE(crew.wait_idle(10s));
  EXPECT_EQ(crew.running(), 0u);
}

// A pipe served one thread a connection, in a runtime directory of its own.
class ServeEach : public ::testing::Test {
 protected:
  static constexpr const char* kPipe = "qel-test-serve-each.sock";
  void SetUp() override {
    tmp_.emplace("qel-serve-each");
    env_.set("XDG_RUNTIME_DIR", tmp_->path().string());
    ignore_sigpipe();
    auto l = LocalListener::bind(kPipe);
    ASSERT_TRUE(l) << l.error().text;
    listener_.emplace(std::move(*l));
  }
  // A peer of the pipe, kept open by the test.
  static LocalStream dial() {
    auto s = connect_local(kPipe);
    EXPECT_TRUE(s) << s.error().text;
    return s ? *s : LocalStream();
  }
  // True when the stream's next read finds its end (or a broken stream).
  static bool ended(const LocalStream& s) {
    std::uint8_t b[16];
    auto n = s.read_some(b);
    return !n || *n == 0;
  }
  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  std::optional<LocalListener> listener_;
};

// Counts a connection in, then reads until its stream ends: only its peer or a cut
// ends it.
struct Held {
  std::atomic<int> in{0};
  std::atomic<int> out{0};
};
ServeConn hold_until_end(std::shared_ptr<Held> held) {
  return [held](LocalStream s, std::stop_token) {
    held->in.fetch_add(1);
    std::uint8_t b[16];
    for (;;) {
      auto n = s.read_some(b);
      if (!n || *n == 0) break;
    }
    held->out.fetch_add(1);
  };
}

// The stop shuts the listener, cuts the connections whose peers still hold them, and
// the loop returns only once each connection's thread has ended.
TEST_F(ServeEach, StopShutsTheListenerCutsTheLiveConnectionsAndJoinsThem) {
  auto held = std::make_shared<Held>();
  std::promise<IoError> ended_with;
  auto returned = ended_with.get_future();
  std::jthread loop([&](std::stop_token stop) {
    ended_with.set_value(serve_each(*listener_, stop, "qel-test-conn", hold_until_end(held)));
  });
  std::vector<LocalStream> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(dial());
  ASSERT_TRUE(qel::test::wait_until([&] { return held->in.load() == 3; }, 10s));
  EXPECT_EQ(returned.wait_for(0s), std::future_status::timeout);

  loop.request_stop();
  ASSERT_EQ(returned.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(returned.get().kind, IoKind::NotConnected);
  EXPECT_EQ(held->out.load(), 3) << "each connection's thread ended before the loop returned";
  for (auto& p : peers) EXPECT_TRUE(ended(p)) << "the connection was cut";
  auto again = connect_local(kPipe);
  ASSERT_FALSE(again) << "the listener is gone";
  EXPECT_EQ(again.error().kind, IoKind::NotFound);
}

// With the owner's crew: a connection whose body returns ends its thread while
// accepting goes on; once the crew stops, a connection gets no thread and is dropped,
// and accepting still goes on until the listener is shut.
TEST_F(ServeEach, AConnectionEndsOnItsOwnAndOneWithoutAThreadIsDropped) {
  Crew crew;
  std::promise<IoError> ended_with;
  auto returned = ended_with.get_future();
  std::jthread loop([&](std::stop_token stop) {
    std::stop_callback end(stop, [this] { listener_->shutdown(); });
    ended_with.set_value(serve_each(*listener_, crew, "", [](LocalStream s, std::stop_token) {
      std::uint8_t b[1];
      if (s.read_exact(b)) (void)s.write_all(std::span<const std::uint8_t>(b));
    }));
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto peer = dial();
    ASSERT_TRUE(peer.write_all("x"));
    std::uint8_t echo[1] = {0};
    ASSERT_TRUE(peer.read_exact(echo));
    EXPECT_EQ(echo[0], 'x');
    EXPECT_TRUE(ended(peer)) << "the body returned, so the stream closed";
    EXPECT_TRUE(crew.wait_idle(10s)) << "its thread ended without a stop";
  }
  EXPECT_FALSE(crew.stopping());

  crew.stop();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto peer = dial();
    EXPECT_TRUE(ended(peer)) << "no thread: the connection was dropped";
  }
  EXPECT_EQ(returned.wait_for(0s), std::future_status::timeout) << "accepting went on";

  loop.request_stop();
  ASSERT_EQ(returned.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(returned.get().kind, IoKind::NotConnected);
}

}  // namespace
}  // namespace qel::platform::threads
