/*
 * Checks that wall-clock time is past the start of 2020, and that monotonic readings don't
 * decrease.
 */
#include <gtest/gtest.h>

#include "platform/clock.hpp"

using namespace qel::platform;

TEST(Clock, WallClockIsAfter2020AndMonotonicDoesNotGoBack) {
  EXPECT_GT(clock::now_ms(), 1577836800000ull);
  EXPECT_EQ(clock::now_secs(), clock::now_ms() / 1000);
  auto a = clock::monotonic_ms();
  auto b = clock::monotonic_ms();
  EXPECT_LE(a, b);
}
