#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/tuning/memory.hpp"

namespace tuning = qel::platform::tuning;

namespace {

bool resident(const void* p) {
  auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto at = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
  unsigned char v = 0;
  if (::mincore(reinterpret_cast<void*>(at), page, &v) != 0) return false;
  return (v & 1) != 0;
}

// Touches `depth` frames of 4 KB each and reports the deepest one's address.
__attribute__((noinline)) std::uintptr_t go_deep(int depth, volatile char* sink) {
  volatile char frame[4096];
  std::memset(const_cast<char*>(frame), depth, sizeof frame);
  *sink += frame[depth % sizeof frame];
  if (depth == 0) return reinterpret_cast<std::uintptr_t>(&frame[0]);
  return go_deep(depth - 1, sink);
}

}  // namespace

TEST(Tuning, DeepStackPagesGoBackAndTheThreadRunsOnWithItsFrameIntact) {
  if (!tuning::enabled()) GTEST_SKIP() << "built without the tuning";
  bool deep_was_resident = false, deep_after = true, frame_kept = false, deep_again = false;
  std::thread([&] {
    volatile char sink = 0;
    char mine[64];
    std::memset(mine, 'q', sizeof mine);
    auto deepest = go_deep(64, &sink);
    deep_was_resident = resident(reinterpret_cast<void*>(deepest));
    tuning::release_unused_stack();
    deep_after = resident(reinterpret_cast<void*>(deepest));
    frame_kept = std::all_of(mine, mine + sizeof mine, [](char c) { return c == 'q'; });
    // The dropped range is stack again on the next deep call.
    deep_again = go_deep(64, &sink) == deepest && resident(reinterpret_cast<void*>(deepest));
  }).join();
  EXPECT_TRUE(deep_was_resident);
  EXPECT_FALSE(deep_after);
  EXPECT_TRUE(frame_kept);
  EXPECT_TRUE(deep_again);
}

TEST(Tuning, TheFirstThreadAndAShallowStackAreLeftAlone) {
  EXPECT_EQ(tuning::release_unused_stack(), 0u);  // this is the process's first thread
  std::size_t shallow = 1;
  std::thread([&] { shallow = tuning::release_unused_stack(64u << 20); }).join();
  EXPECT_EQ(shallow, 0u);  // nothing lies that far below the frame
}
