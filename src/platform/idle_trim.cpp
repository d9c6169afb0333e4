#include "platform/idle_trim.hpp"

#include "platform/read_only_pages.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

namespace qel::platform::idle_trim {

void release_idle_pages() {
  (void)::malloc_trim(0);
  qel_drop_read_only_pages();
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
    return false;
  }
  if (delta > s_.quiet || now - settled_ <= s_.burst) return false;
  if (released_ && since_release_ < gap_) return false;
  release_();
  if (released_) gap_ = since_release_ < 2 * gap_ ? std::min(2 * gap_, s_.max_gap) : s_.gap;
  released_ = true;
  since_release_ = 0;
  settling_ = s_.settle_ticks;
  // Faults of the release's own aftermath are not counted as work.
  last_ = counter_();
  settled_ = last_;
  return true;
}

}  // namespace qel::platform::idle_trim
