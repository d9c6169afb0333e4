// The host's task group: counted, waited for, and joined before it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include "net/host/tasks.hpp"
#include "platform/threads.hpp"
#include "support/wait.hpp"

using namespace qel::net::nethost;
using namespace std::chrono_literals;
namespace threads = qel::platform::threads;

namespace {

struct Gate {
  std::atomic<bool> open{false};
  void let_through() {
    open.store(true);
    open.notify_all();
  }
};

TEST(TaskGroup, CountsItsTasksUntilTheyEnd) {
  TaskGroup tasks;
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(tasks.spawn("t-held", [gate] { threads::await_flag(gate->open); }));
  EXPECT_EQ(tasks.running(), 1u);
  EXPECT_FALSE(tasks.wait_idle(10ms));
  gate->let_through();
  EXPECT_TRUE(tasks.wait_idle(20s));
  EXPECT_EQ(tasks.running(), 0u);
}

// Still at work when its group goes: the group waits for it.
TEST(TaskGroup, IsGoneOnlyOnceItsTasksAre) {
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup tasks;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(tasks.spawn("t-work", [gate, ended] {
        threads::await_flag(gate->open);
        (void)threads::nap(std::stop_token(), 50ms);  // the rest of its work
        ++*ended;
      }));
    gate->let_through();
  }
  EXPECT_EQ(ended->load(), 3);
}

// A task holds the last share of the group's owner, as the host's tasks do: the group
// then goes on that task's own thread, and is still joined.
TEST(TaskGroup, GoneFromOneOfItsOwnTasksIsJoinedAll) {
  struct Owner {
    TaskGroup tasks;
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    ~Owner() { gone->store(true); }
  };
  const auto before = threads::process_crew().running();
  auto owner = std::make_shared<Owner>();
  auto gone = owner->gone;
  auto gate = std::make_shared<Gate>();
  auto other_ended = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(owner->tasks.spawn("t-other", [gate, other_ended] {
    threads::await_flag(gate->open);
    other_ended->store(true);
  }));
  ASSERT_TRUE(owner->tasks.spawn("t-last", [owner, gate] { threads::await_flag(gate->open); }));
  owner.reset();
  EXPECT_FALSE(gone->load());
  gate->let_through();
  ASSERT_TRUE(qel::test::wait_until([&] { return gone->load(); }, 20s));
  // Whoever joins them is through once both have ended.
  EXPECT_TRUE(qel::test::wait_until([&] { return threads::process_crew().running() <= before; }, 20s));
  EXPECT_TRUE(other_ended->load());
}

}  // namespace
