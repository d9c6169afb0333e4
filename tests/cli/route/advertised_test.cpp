// A daemon of an older build, still running after the binary was replaced, writes its
// registry's verdict without the boot it was taken in: a command of this build judges
// that file as the build that wrote it meant it, and no other file so.
#include <gtest/gtest.h>

#include <chrono>

#include "cli/route/advertised.hpp"
#include "platform/proc/proc.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {

using platform::proc::FileTime;

FileTime wall_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return platform::proc::kUnixEpochAsFileTime +
         static_cast<FileTime>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) * 10u;
}

TEST(OlderBuildVerdict, AFileWithoutABootIsTakenOnlyFromTheDaemonThatRunsNow) {
  constexpr FileTime kSecond = 10'000'000u;
  const std::string tick = R"({"began_ns":123,"complete":true,"left_out":[])";
  struct Case {
    const char* name;
    std::string text;
    std::optional<FileTime> started;
    bool taken;
  };
  const Case cases[] = {
      {"no boot, written since the daemon started", tick + "}\n", wall_now() - 60 * kSecond, true},
      {"no boot, written before the daemon started", tick + "}\n", wall_now() + 60 * kSecond, false},
      {"no boot, the daemon's start not known", tick + "}\n", std::nullopt, false},
      {"another boot's", tick + R"(,"boot":"8d0b7a52-1f3c-4e2a-9b6d-0c5e4f3a2b10"})" "\n",
       wall_now() - 60 * kSecond, false},
      {"not a verdict", "{}\n", wall_now() - 60 * kSecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::TempDir dir("qel-older-verdict");
    dir.write(net::registry::verdict_path(dir.path()).filename(), c.text);
    auto v = older_build_verdict(dir.path(), c.started);
    ASSERT_EQ(v.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(v->began_ns, 123u);
      EXPECT_TRUE(v->complete);
    }
  }
  qel::test::TempDir empty("qel-older-verdict");
  EXPECT_FALSE(older_build_verdict(empty.path(), wall_now() - 60 * kSecond));
}

}  // namespace
}  // namespace qel::cli
