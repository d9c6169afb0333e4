// Giving back, once a long-lived process has gone quiet, the memory that its start-up
// or a burst of work left resident but that idling does not use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::platform::idle_trim {

// Frees the heap's unused pages to the system and drops this process's mappings of
// the read-only pages of every loaded object (code, constants). Those pages stay in
// the page cache and are mapped again, unchanged, at their next touch; writable and
// relocated pages are never dropped. What idle work touches comes back; what only
// the start touched does not.
void release_idle_pages();

// The windows of read-only pages that have come back since their release (the kernel
// maps a touched page's whole 64 KB window) are cut so that a touch maps one page, and
// are dropped again; windows cut at least `settle` before (and with `settle` since the
// last release) are first joined into runs of the pages that came back and of those
// that did not. A cut window costs the kernel a mapping per page until it is joined,
// one per run after; at most a few hundred windows are ever cut.
void refine_idle_pages(std::chrono::seconds settle = std::chrono::seconds(20));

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
// When a release's settling ticks are over, `refine` runs (what came back meanwhile is
// what idling touches) and as many ticks settle again; later, it runs at each quiet
// tick while no burst is pending, once faults were taken since it last ran or
// `refine_every` quiet ticks have passed.
class Trimmer {
 public:
  struct Settings {
    std::uint64_t burst = 64;
    std::uint64_t quiet = 8;
    int settle_ticks = 2;
    int gap = 10;
    int max_gap = 600;
    int refine_every = 30;
  };
  Trimmer() : Trimmer(Settings{}, touched_pages, release_idle_pages, [] { refine_idle_pages(); }) {}
  Trimmer(Settings s, std::function<std::uint64_t()> counter, std::function<void()> release,
          std::function<void()> refine = {})
      : s_(s), counter_(std::move(counter)), release_(std::move(release)), refine_(std::move(refine)), gap_(s.gap) {}
  // True when this tick released.
  bool tick();

 private:
  Settings s_;
  std::function<std::uint64_t()> counter_;
  std::function<void()> release_;
  std::function<void()> refine_;
  bool started_ = false;
  bool refine_due_ = false;
  bool released_ = false;
  std::uint64_t last_ = 0;
  std::uint64_t settled_ = 0;
  std::uint64_t refined_ = 0;
  int settling_ = 0;
  int gap_;
  int since_release_ = 0;
  int since_refine_ = 0;
};

}  // namespace qel::platform::idle_trim
