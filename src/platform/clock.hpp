// Wall and monotonic clocks.
#pragma once

#include <cstdint>

namespace qel::platform::clock {

// Milliseconds since the UNIX epoch; 0 for a clock set before the epoch.
std::uint64_t now_ms();
// Seconds since the UNIX epoch; 0 before the epoch.
std::uint64_t now_secs();
// Milliseconds of a monotonic clock, for elapsed times only.
std::uint64_t monotonic_ms();

}  // namespace qel::platform::clock
