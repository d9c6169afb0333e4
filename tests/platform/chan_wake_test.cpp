// One wake shared by a channel and another source: a poke made before the wait is not
// lost, every item and the last sender's going poke it, and a detached wake is left alone.
#include "platform/chan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qel::platform::chan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChanWake, PokesFromItemsAndTheLastSenderAreKeptUntilTaken) {
  auto wake = std::make_shared<Wake>();
  auto [tx, rx] = unbounded<int>();
  rx.set_wake(wake);
  // Nothing yet: the wait runs out.
  EXPECT_FALSE(wake->wait_until(Clock::now()));
  // An item sent before anyone waits is still a poke when the wait comes.
  EXPECT_EQ(tx.try_send_value(1), SendResult::Sent);
  EXPECT_TRUE(wake->wait_until(Clock::now() + 10s));
  EXPECT_FALSE(wake->wait_until(Clock::now()));  // taken once
  std::optional<int> got;
  EXPECT_EQ(rx.recv_until(Clock::now(), got), Receiver<int>::Wait::Item);
  EXPECT_EQ(got, 1);
  // From another thread, while waiting.
  std::thread t([s = tx]() mutable { (void)s.try_send_value(2); });
  EXPECT_TRUE(wake->wait_until(Clock::now() + 10s));
  t.join();
  // The last sender going wakes the waiter too, so that it sees the channel closed.
  (void)rx.try_recv();
  tx.reset();
  EXPECT_TRUE(wake->wait_until(Clock::now() + 10s));
  EXPECT_EQ(rx.recv_until(Clock::now(), got), Receiver<int>::Wait::Closed);
}

TEST(ChanWake, ADetachedWakeAndAClosedReceiverAreLeftAlone) {
  auto wake = std::make_shared<Wake>();
  auto [tx, rx] = unbounded<int>();
  rx.set_wake(wake);
  rx.set_wake(nullptr);
  EXPECT_EQ(tx.try_send_value(1), SendResult::Sent);
  EXPECT_FALSE(wake->wait_until(Clock::now()));
  rx.close();
  rx.set_wake(wake);  // no channel left: nothing to attach to
  EXPECT_EQ(tx.try_send_value(2), SendResult::Closed);
  EXPECT_FALSE(wake->wait_until(Clock::now()));
}

}  // namespace
}  // namespace qel::platform::chan
