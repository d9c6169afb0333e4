#include "platform/idle_trim.hpp"

#include "platform/read_only_pages.h"

#include <malloc.h>
#include <sys/resource.h>

#include <time.h>

#include <algorithm>
#include <atomic>

namespace qel::platform::idle_trim {

namespace {

long monotonic_s() {
  timespec t{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec);
}

std::atomic<long> dropped_at{0};

}  // namespace

void release_idle_pages() {
  (void)::malloc_trim(0);
  qel_drop_read_only_pages();
  dropped_at = monotonic_s();
}

void refine_idle_pages(std::chrono::seconds settle) {
  (void)qel_cut_resident_windows(monotonic_s(), static_cast<long>(settle.count()), dropped_at.load());
}

std::uint64_t touched_pages() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<std::uint64_t>(u.ru_minflt);
}

bool Trimmer::tick() {
  std::uint64_t now = counter_();
  if (!started_) {
    // Everything touched before the first tick is start-up.
    started_ = true;
    last_ = now;
    return false;
  }
  std::uint64_t delta = now - last_;
  last_ = now;
  ++since_release_;
  if (settling_ > 0) {
    --settling_;
    settled_ = now;
    if (settling_ == 0 && refine_due_ && refine_) {
      // What came back while settling is what idling touches; its own refaults, a page
      // at a time, settle too.
      refine_due_ = false;
      refine_();
      settling_ = s_.settle_ticks;
      last_ = refined_ = counter_();
      settled_ = last_;
    }
    return false;
  }
  if (delta > s_.quiet) return false;
  if (now - settled_ <= s_.burst) {
    // Idle work that came back since the last refinement is refined as it shows.
    ++since_refine_;
    if (released_ && refine_ && (now != refined_ || since_refine_ >= s_.refine_every)) {
      refine_();
      last_ = refined_ = counter_();
      since_refine_ = 0;
    }
    return false;
  }
  if (released_ && since_release_ < gap_) return false;
  release_();
  if (released_) gap_ = since_release_ < 2 * gap_ ? std::min(2 * gap_, s_.max_gap) : s_.gap;
  released_ = true;
  refine_due_ = true;
  since_release_ = 0;
  settling_ = s_.settle_ticks;
  // Faults of the release's own aftermath are not counted as work.
  last_ = counter_();
  settled_ = last_;
  return true;
}

}  // namespace qel::platform::idle_trim
