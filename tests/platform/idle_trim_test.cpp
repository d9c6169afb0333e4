#include "platform/idle_trim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qel::platform;

// Read-only data of this binary, big enough that its middle pages are touched only here.
constexpr std::size_t kBig = 2u << 20;
const unsigned char big_table[kBig] = {7, 1, 2, 3};
// Pointers the loader relocates at start, and a writable value.
const char* const relocated[] = {"alpha", "beta", "gamma"};
int written = 1;

struct Base {
  virtual ~Base() = default;
  virtual int f() const { return 1; }
};
struct Derived : Base {
  int f() const override { return 42; }
};

bool page_mapped(const void* p) {
  int fd = ::open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return false;
  std::uint64_t e = 0;
  auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  bool ok = ::pread(fd, &e, sizeof e, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(p) / page * 8)) == 8;
  ::close(fd);
  return ok && (e >> 63) != 0;
}

unsigned sum_table() {
  unsigned s = 0;
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t i = 0; i < kBig; i += page) s += *static_cast<const volatile unsigned char*>(&big_table[i]);
  return s;
}

TEST(IdleTrim, ReadOnlyPagesAreDroppedAndComeBackUnchangedWhileRelocatedAndWrittenDataStays) {
  std::unique_ptr<Base> obj = std::make_unique<Derived>();
  written = 5;
  unsigned before = sum_table();
  const void* middle = &big_table[kBig / 2];
  ASSERT_TRUE(page_mapped(middle));

  idle_trim::release_idle_pages();

  EXPECT_FALSE(page_mapped(middle));
  EXPECT_EQ(sum_table(), before);
  EXPECT_EQ(big_table[0], 7);
  EXPECT_STREQ(relocated[0], "alpha");
  EXPECT_STREQ(relocated[2], "gamma");
  EXPECT_EQ(written, 5);
  EXPECT_EQ(obj->f(), 42);
  // Memory freed before the release is usable after it.
  std::vector<std::string> v(1000, std::string(100, 'x'));
  EXPECT_EQ(v.back().size(), 100u);
}

unsigned char touch(const unsigned char* p) { return *static_cast<const volatile unsigned char*>(p); }

// A window of the table that the kernel maps whole at one touch: cut, a touch maps
// only its own page; joined, a touch maps only the run of pages it belongs to.
TEST(IdleTrim, RefiningMakesATouchMapOnlyItsOwnPagesOfAWindow) {
  constexpr std::uintptr_t kWindow = 65536;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto start = (reinterpret_cast<std::uintptr_t>(big_table) + 2 * kWindow) & ~(kWindow - 1);
  const auto* w = reinterpret_cast<const unsigned char*>(start);
  ASSERT_LE(w + 2 * kWindow, big_table + kBig);
  auto at = [&](std::size_t i) { return w + i * page; };

  idle_trim::release_idle_pages();
  (void)touch(at(5));
  ASSERT_TRUE(page_mapped(at(5)));
  idle_trim::refine_idle_pages(std::chrono::seconds(3600));  // cut, too soon to join
  EXPECT_FALSE(page_mapped(at(5)));
  EXPECT_EQ(touch(at(5)), 0);
  EXPECT_EQ(touch(at(9)), 0);
  for (std::size_t i : {4u, 6u, 8u, 10u}) EXPECT_FALSE(page_mapped(at(i))) << "page " << i;

  // Joined: runs 0-4, 5, 6-8, 9 and 10-15, whatever was dropped since.
  idle_trim::refine_idle_pages(std::chrono::seconds(0));
  EXPECT_TRUE(page_mapped(at(5)));
  idle_trim::release_idle_pages();
  (void)touch(at(5));
  (void)touch(at(7));
  EXPECT_TRUE(page_mapped(at(5)));
  EXPECT_TRUE(page_mapped(at(7)));
  for (std::size_t i : {4u, 9u, 10u}) EXPECT_FALSE(page_mapped(at(i))) << "page " << i;
  EXPECT_EQ(big_table[0], 7);
}

TEST(IdleTrim, TheFaultCountGrowsWithNewlyTouchedMemory) {
  auto before = idle_trim::touched_pages();
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::unique_ptr<char[]> block(new char[64 * page]);
  for (std::size_t i = 0; i < 64 * page; i += page) static_cast<volatile char*>(block.get())[i] = 1;
  EXPECT_GT(idle_trim::touched_pages(), before);
}

// The counter's value at each tick, and whether that tick releases.
TEST(IdleTrim, TrimmerReleasesOnceQuietAfterStartAndAfterEachLaterBurstOnly) {
  struct Step {
    std::uint64_t faults;
    bool releases;
  };
  const std::vector<Step> steps = {
      {5000, false},  // first tick: start-up so far
      {5400, false},  // still busy (400 this tick)
      {5410, true},   // quiet, start-up above the burst: release
      {5600, false},  // the idle working set comes back
      {5650, false},  // settling
      {5660, false},  // idle: nothing to give back
      {5670, false},
      {5800, false},  // a little work, below the burst
      {5805, false},
      {6400, false},  // a burst, still going
      {6410, true},   // quiet again, the gap since the last release passed: release
      {6500, false},
      {6510, false},
      {6515, false},
  };
  std::size_t at = 0;
  int released = 0;
  idle_trim::Trimmer t({.burst = 256, .quiet = 32, .settle_ticks = 2, .gap = 4, .max_gap = 16},
                       [&] { return steps[at].faults; }, [&] { ++released; });
  for (; at < steps.size(); ++at) EXPECT_EQ(t.tick(), steps[at].releases) << "tick " << at;
  EXPECT_EQ(released, 2);
}

// After a release has settled, what came back is refined, and then at each quiet tick
// that follows new faults or a number of quiet ticks; never while a burst waits for its
// release.
TEST(IdleTrim, TrimmerRefinesAfterEachReleaseSettlesAndAtQuietTicksOnly) {
  struct Step {
    std::uint64_t faults;
    bool releases, refines;
  };
  const std::vector<Step> steps = {
      {5000, false, false},  // start-up so far
      {5400, false, false},  // busy
      {5410, true, false},   // quiet: release
      {5600, false, false},  // settling
      {5650, false, true},   // settled: what came back is refined, and settles again
      {5700, false, false},
      {5720, false, false},
      {5720, false, true},  // quiet, faults since the last refinement
      {5725, false, true},
      {5725, false, false},  // nothing new
      {5725, false, false},
      {5725, false, false},
      {5725, false, false},
      {5725, false, true},  // quiet ticks enough: refined anyway
      {6400, false, false},  // a burst
      {6410, true, false},   // released, not refined
      {6500, false, false},
      {6510, false, true},
      {6515, false, false},
      {6515, false, false},
      {6515, false, true},
      {6900, false, false},  // another burst, too soon after the last release
      {6905, false, false},  // waits for it: nothing refined meanwhile
      {6905, false, false},
  };
  std::size_t at = 0;
  int released = 0, refined = 0;
  idle_trim::Trimmer t({.burst = 256, .quiet = 32, .settle_ticks = 2, .gap = 8, .max_gap = 16, .refine_every = 5},
                       [&] { return steps[at].faults; }, [&] { ++released; }, [&] { ++refined; });
  for (; at < steps.size(); ++at) {
    int before = refined;
    EXPECT_EQ(t.tick(), steps[at].releases) << "tick " << at;
    EXPECT_EQ(refined > before, steps[at].refines) << "tick " << at;
  }
  EXPECT_EQ(released, 2);
}

// Work that faults its pages in again every few ticks is released ever more rarely,
// then at the longest gap.
TEST(IdleTrim, TrimmerBacksOffFromWorkThatComesBack) {
  std::uint64_t faults = 1000;
  idle_trim::Trimmer t({.burst = 64, .quiet = 8, .settle_ticks = 2, .gap = 4, .max_gap = 32}, [&] { return faults; },
                       [] {});
  std::vector<int> at;
  for (int i = 0; i < 400; ++i) {
    faults += i % 3 == 0 ? 100 : 1;
    if (t.tick()) at.push_back(i);
  }
  ASSERT_GE(at.size(), 4u);
  for (std::size_t k = 2; k < at.size(); ++k) EXPECT_GE(at[k] - at[k - 1], at[k - 1] - at[k - 2]) << k;
  EXPECT_GE(at.back() - at[at.size() - 2], 32);
  EXPECT_LE(at.size(), 4u + 400u / 32u);
}

}  // namespace
