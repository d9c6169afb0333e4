#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tuning/memory.hpp"

namespace tuning = qel::platform::tuning;

namespace {

// The heaps the C library keeps once four threads have each allocated at the same time.
int heaps_after_four_threads() {
  std::barrier all(4);
  std::vector<std::thread> threads;
  std::vector<void*> blocks(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      all.arrive_and_wait();
      blocks[i] = std::malloc(1000);
      all.arrive_and_wait();  // all of them hold theirs at once
    });
  for (auto& t : threads) t.join();
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (!f) return -1;
  (void)::malloc_info(0, f);
  std::fclose(f);
  int heaps = 0;
  for (auto at = std::string_view(text, size).find("<heap nr="); at != std::string_view::npos;
       at = std::string_view(text, size).find("<heap nr=", at + 1))
    ++heaps;
  std::free(text);
  for (void* b : blocks) std::free(b);
  return heaps;
}

}  // namespace

// In a fresh process (the death test's own), the limit holds every thread to the one
// heap; without it each thread takes one of its own, so the count does tell them apart.
TEST(Tuning, OneHeapArenaKeepsEveryThreadOnOneHeap) {
  if (!tuning::enabled()) GTEST_SKIP() << "built without the tuning";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tuning::one_heap_arena();
        std::_Exit(heaps_after_four_threads() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(heaps_after_four_threads() > 1 ? 0 : 1), testing::ExitedWithCode(0), "");
}
