/*
 * Appends the setting after a colon and strips it from the end again; an inherited empty value
 * comes back as unset.
 */
#include "platform/thread_cache.hpp"

#include <cstdlib>

namespace qel::platform::thread_cache {

std::string tunables_without_cache(std::optional<std::string_view> inherited) {
  if (!inherited || inherited->empty()) return std::string(kOff);
  return std::string(*inherited) + ":" + std::string(kOff);
}

std::optional<std::string> tunables_restored(std::string_view value) {
  if (value == kOff) return std::nullopt;
  const std::string suffix = ":" + std::string(kOff);
  // Strictly longer, so something is left in front: "a=1:glibc.malloc.tcache_count=0" gives "a=1".
  if (value.size() > suffix.size() && value.ends_with(suffix))
    return std::string(value.substr(0, value.size() - suffix.size()));
  return std::string(value);
}

void restore_environment() {
  const std::string name(kVariable);
  const char* now = std::getenv(name.c_str());
  if (!now) return;
  // The result is a string of its own, so it stays good while setenv replaces the value `now`
  // points to.
  auto back = tunables_restored(now);
  if (!back)
    ::unsetenv(name.c_str());
  else if (*back != now)
    ::setenv(name.c_str(), back->c_str(), 1);
}

}  // namespace qel::platform::thread_cache
