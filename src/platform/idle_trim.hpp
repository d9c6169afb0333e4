// Giving back, once a long-lived process has gone quiet, the memory that its start-up
// or a burst of work left resident but that idling does not use.
#pragma once

#include <cstdint>
#include <functional>

namespace qel::platform::idle_trim {

// Frees the heap's unused pages to the system and drops this process's mappings of
// the read-only pages of every loaded object (code, constants). Those pages stay in
// the page cache and are mapped again, unchanged, at their next touch; writable and
// relocated pages are never dropped. What idle work touches comes back; what only
// the start touched does not.
void release_idle_pages();

// The minor page faults of this process so far.
std::uint64_t touched_pages();

// Decides at each tick whether to release: once the process has taken more than
// `burst` page faults since its working set last settled (start-up counts), and the
// last tick took no more than `quiet`. The ticks just after a release let the idle
// working set come back before counting starts again. A fault on a file's pages maps
// up to 16 of them, so a few dozen faults are already megabytes.
// Work that comes back on its own (a task every few seconds) would fault its pages in
// again after every release: releases are at least `gap` ticks apart, and a release
// that did not hold for two gaps doubles the gap, up to `max_gap`.
class Trimmer {
 public:
  struct Settings {
    std::uint64_t burst = 64;
    std::uint64_t quiet = 8;
    int settle_ticks = 2;
    int gap = 10;
    int max_gap = 600;
  };
  Trimmer() : Trimmer(Settings{}, touched_pages, release_idle_pages) {}
  Trimmer(Settings s, std::function<std::uint64_t()> counter, std::function<void()> release)
      : s_(s), counter_(std::move(counter)), release_(std::move(release)), gap_(s.gap) {}
  // True when this tick released.
  bool tick();

 private:
  Settings s_;
  std::function<std::uint64_t()> counter_;
  std::function<void()> release_;
  bool started_ = false;
  bool released_ = false;
  std::uint64_t last_ = 0;
  std::uint64_t settled_ = 0;
  int settling_ = 0;
  int gap_;
  int since_release_ = 0;
};

}  // namespace qel::platform::idle_trim
