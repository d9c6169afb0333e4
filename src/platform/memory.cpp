#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qel::platform {

void give_back_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void give_large_blocks_back_as_freed() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));
#endif
}

namespace {
std::atomic<std::size_t> g_passed{0};
std::atomic<bool> g_once_more{false};
std::atomic<std::int64_t> g_given_at{0};
}  // namespace

void note_passed(std::size_t bytes) { g_passed.fetch_add(bytes, std::memory_order_relaxed); }

void give_back_if_due() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto later = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(10)).count();
  if (g_passed.load(std::memory_order_relaxed) >= kPassedBeforeGiveBack) {
    g_passed.store(0, std::memory_order_relaxed);
    g_once_more.store(true);
    g_given_at.store(now);
  } else if (!g_once_more.load() || now - g_given_at.load() < later || !g_once_more.exchange(false)) {
    return;
  }
  give_back_free_memory();
}

}  // namespace qel::platform
