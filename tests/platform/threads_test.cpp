#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/threads.hpp"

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

}  // namespace
}  // namespace qel::platform::threads
