#include "platform/idle_trim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
