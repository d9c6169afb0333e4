// The brain's own loop against a broker that drops every connection it takes: it comes
// up, loses the broker at its first beat, and is through with its workers when it returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "brain/proc/brain_main.hpp"
#include "client/pipe_names.hpp"
#include "platform/local_socket.hpp"
#include "platform/threads.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BrainMain, AlongsideTheLostBrokerItsWorkersAreJoinedBeforeItReturns) {
  qel::test::TempHome home;
  ASSERT_TRUE(home.made());
  qel::test::EnvGuard env;
  env.set("QEL_PROJINDEX_DISABLE", std::string("1"));
  env.set("QEL_LIVEHOST_RECONCILE_DISABLE", std::string("1"));
  auto listener = qel::platform::LocalListener::bind(qel::client::broker_socket_name());
  ASSERT_TRUE(listener) << listener.error().text;
  std::atomic<int> taken{0};
  std::thread broker([&] {
    while (auto s = listener->accept()) ++taken;  // each one closed as it goes
  });

  // A worker that waits for nothing but its stop, then has one errand left: a round trip
  // to the broker's other thread, which takes the connection and closes it. A brain that
  // did not wait for it would be back before it ends.
  std::atomic<bool> began{false}, ended{false};
  qel::brain::proc::ChildHooks hooks;
  hooks.write_ready = [](std::uint64_t) { return std::string(); };
  hooks.restore_shells = [&](std::stop_token stop) {
    began = true;
    while (qel::platform::threads::nap(stop, 1h)) {
    }
    if (auto last = qel::platform::connect_local(qel::client::broker_socket_name())) {
      std::uint8_t byte = 0;
      while (last->read_some({&byte, 1}).value_or(0) > 0) {
      }
    }
    ended = true;
  };
  ::testing::internal::CaptureStderr();
  const auto why = qel::brain::proc::main(7, "cold", hooks, {});
  const auto err = ::testing::internal::GetCapturedStderr();
  listener->shutdown();
  broker.join();

  EXPECT_NE(err.find("BRAIN_UP: connected to broker"), std::string::npos) << err;
  EXPECT_NE(err.find("BRAIN_BROKER_LOST: " + why), std::string::npos) << err;
  EXPECT_GE(taken.load(), 1);
  EXPECT_TRUE(began.load());
  EXPECT_TRUE(ended.load());
}

}  // namespace
