#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/thread_cache.hpp"

namespace tc = qel::platform::thread_cache;

TEST(ThreadCache, TheSettingGoesLastAndComesOffAgain) {
  struct Case {
    std::optional<std::string> inherited;
    std::string child;
    std::optional<std::string> restored;
  };
  const Case cases[] = {
      {std::nullopt, "glibc.malloc.tcache_count=0", std::nullopt},
      {"", "glibc.malloc.tcache_count=0", std::nullopt},
      {"glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.tcache_count=0", "glibc.malloc.check=3"},
      // The user's own cache setting stays theirs once restored; ours, last, wins in the child.
      {"glibc.malloc.tcache_count=7", "glibc.malloc.tcache_count=7:glibc.malloc.tcache_count=0",
       "glibc.malloc.tcache_count=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inherited.value_or("(none)"));
    auto child = tc::tunables_without_cache(c.inherited);
    EXPECT_EQ(child, c.child);
    EXPECT_EQ(tc::tunables_restored(child), c.restored);
  }
  // A value that never had the setting added is left as it is.
  EXPECT_EQ(tc::tunables_restored("glibc.malloc.check=3"), std::optional<std::string>("glibc.malloc.check=3"));
}

TEST(ThreadCache, RestoringTheEnvironmentGivesBackTheParentsValue) {
  const char* saved = std::getenv("GLIBC_TUNABLES");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("GLIBC_TUNABLES", "glibc.malloc.check=3:glibc.malloc.tcache_count=0", 1);
  tc::restore_environment();
  ASSERT_NE(std::getenv("GLIBC_TUNABLES"), nullptr);
  EXPECT_STREQ(std::getenv("GLIBC_TUNABLES"), "glibc.malloc.check=3");

  ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
  tc::restore_environment();
  EXPECT_EQ(std::getenv("GLIBC_TUNABLES"), nullptr);

  tc::restore_environment();  // nothing set: nothing to do
  EXPECT_EQ(std::getenv("GLIBC_TUNABLES"), nullptr);

  if (keep)
    ::setenv("GLIBC_TUNABLES", keep->c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
}
