// One wake shared by a channel and another source: a poke made before the wait is not
// lost, every item and the last sender's going poke it, a detached wake is left alone,
// and a pollable wake's descriptor follows its pokes.
#include "platform/chan.hpp"

#include <gtest/gtest.h>

#include <poll.h>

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

// A receiver that goes gives its wake back even while a sender keeps the channel: a
// pollable wake's descriptor is not held for no one until the sender goes.
TEST(ChanWake, AClosedReceiversWakeIsLetGoWhileSendersRemain) {
  for (bool by_drop : {false, true}) {
    auto wake = std::make_shared<Wake>(Wake::Pollable{});
    auto [tx, rx] = unbounded<int>();
    rx.set_wake(wake);
    EXPECT_EQ(tx.try_send_value(1), SendResult::Sent);
    EXPECT_TRUE(wake->take());
    if (by_drop) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    EXPECT_EQ(wake.use_count(), 1) << (by_drop ? "dropped" : "closed");
    EXPECT_EQ(tx.try_send_value(2), SendResult::Closed);
    EXPECT_FALSE(wake->take()) << "a send after the close pokes nothing";
  }
}

// The descriptor of a pollable wake reads ready exactly while a poke is pending, so a
// poll beside other descriptors neither misses a poke nor spins on a taken one.
TEST(ChanWake, APollableWakesDescriptorFollowsItsPokes) {
  Wake wake{Wake::Pollable{}};
  ASSERT_GE(wake.fd(), 0);
  auto ready = [&](int ms) {
    struct pollfd p {wake.fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  EXPECT_FALSE(ready(0));
  wake.poke();
  wake.poke();  // two pokes before a look are one
  EXPECT_TRUE(ready(0));
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(ready(0));
  EXPECT_FALSE(wake.take());
  // Taken by a wait as well.
  wake.poke();
  EXPECT_TRUE(wake.wait_until(Clock::now()));
  EXPECT_FALSE(ready(0));
  // From another thread, while polled.
  std::thread t([&] { wake.poke(); });
  EXPECT_TRUE(ready(10000));
  t.join();
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(ready(0));
}

}  // namespace
}  // namespace qel::platform::chan
