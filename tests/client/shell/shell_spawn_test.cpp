#include "client/shell/shell_spawn.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

#include "platform/proc/process.hpp"
#include "platform/threads.hpp"

namespace qel::client::shellhost {
namespace {

std::shared_ptr<platform::ChildProcess> sleeper() {
  platform::SpawnOptions o;
  o.program = "sleep";
  o.args = {"600"};
  o.null_stdio = true;
  auto c = platform::spawn(o);
  EXPECT_TRUE(c) << c.error().text;
  return c ? std::make_shared<platform::ChildProcess>(std::move(*c)) : nullptr;
}

TEST(ReapWhenEnded, ABinaryThatEndsIsReaped) {
  auto child = sleeper();
  ASSERT_TRUE(child);
  platform::threads::Crew crew;
  reap_when_ended(child, crew);
  ASSERT_TRUE(child->signal(SIGKILL));
  crew.join();  // the waiter ends with the binary
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st);
  EXPECT_EQ((*st)->signal, SIGKILL);
}

TEST(ReapWhenEnded, AStopEndsTheWaitAndLeavesTheBinaryRunning) {
  auto child = sleeper();
  ASSERT_TRUE(child);
  {
    platform::threads::Crew crew;
    reap_when_ended(child, crew);
  }  // stopped and joined with the binary still running
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st);
  EXPECT_EQ(child.use_count(), 1);  // the waiter let go of it
  ASSERT_TRUE(child->signal(SIGKILL));
  EXPECT_TRUE(child->wait());
}

}  // namespace
}  // namespace qel::client::shellhost
