#include <gtest/gtest.h>

#include <array>

#include "platform/clock.hpp"
#include "platform/random.hpp"

using namespace qel::platform;

TEST(Random, FillsDistinctBuffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  random::fill(a);
  random::fill(b);
  EXPECT_NE(a, b);
  random::wipe(a);
  EXPECT_EQ(a, (std::array<std::uint8_t, 32>{}));
}

TEST(Clock, WallClockIsAfter2020AndMonotonicDoesNotGoBack) {
  EXPECT_GT(clock::now_ms(), 1577836800000ull);
  EXPECT_EQ(clock::now_secs(), clock::now_ms() / 1000);
  auto a = clock::monotonic_ms();
  auto b = clock::monotonic_ms();
  EXPECT_LE(a, b);
}
