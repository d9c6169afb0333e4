// Test entry: returns from main once the process's own threads are stopped and joined.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/threads.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No test asks a public NTP server; the ones that need a clock server start their own.
  ::setenv("QEL_NTP_SERVER", "off", 0);
  // Nor does a daemon a test starts speak multicast DNS on this machine's networks; the
  // tests that make a network of their own turn it back on.
  ::setenv("QEL_TEST_NO_LAN_DISCOVERY", "1", 0);
  const qel::platform::threads::ProcessEnd end{};
  return RUN_ALL_TESTS();
}
