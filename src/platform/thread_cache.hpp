// Starting a long-lived, mostly idle process without glibc's per-thread caches of freed
// blocks.
//
// Each thread keeps blocks it freed in a cache of its own, for its next allocations of
// the same sizes. A thread that ran a pass and then sleeps for seconds keeps them: the
// heap can neither hand them to another thread nor give their pages back, and they cut
// the free space around them into pieces. Only the environment a process starts with
// can switch the caches off (the C library reads it before `main`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::platform::thread_cache {

inline constexpr std::string_view kVariable = "GLIBC_TUNABLES";
inline constexpr std::string_view kOff = "glibc.malloc.tcache_count=0";

// The variable's value for a child started without the caches: what the parent has
// (none or empty: nothing) with the setting added last, so that it wins.
std::string tunables_without_cache(std::optional<std::string_view> inherited);

// The value with the setting added by tunables_without_cache taken back off; none when
// nothing is left. A value that does not end with it is returned as it is.
std::optional<std::string> tunables_restored(std::string_view value);

// Called first by a process started so: its environment gets back the value its parent
// had, so that the programs it starts do not inherit the setting.
void restore_environment();

}  // namespace qel::platform::thread_cache
