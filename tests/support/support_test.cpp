#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/process.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/reap.hpp"
#include "support/temp_home.hpp"
#include "support/tools.hpp"
#include "support/wait.hpp"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kVar = "QEL_SUPPORT_TEST_VAR";

TEST(ScopedEnv, PutsBackWhatWasThere) {
  struct Case {
    std::optional<std::string> before, inside;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "x"}, {std::nullopt, std::nullopt}, {"old", "new"}, {"old", std::nullopt}, {"", "x"}, {"x", ""},
  };
  for (const auto& c : cases) {
    EnvGuard outer;
    outer.set(kVar, c.before);
    {
      ScopedEnv e(kVar, c.inside);
      EXPECT_EQ(env_value(kVar), c.inside);
    }
    EXPECT_EQ(env_value(kVar), c.before) << c.before.value_or("<unset>") << " / " << c.inside.value_or("<unset>");
  }
  EXPECT_EQ(env_value(kVar), std::nullopt);
}

TEST(EnvGuard, KeepsTheFirstValueOfAVariableSetTwice) {
  {
    EnvGuard g;
    g.set(kVar, "one");
    g.set(kVar, "two");
    g.unset(kVar);
    g.set(kVar, "three");
    EXPECT_EQ(env_value(kVar), "three");
  }
  EXPECT_EQ(env_value(kVar), std::nullopt);
}

TEST(Files, PutThenSlurp) {
  TempDir d("qel-support");
  ASSERT_TRUE(d.made());
  struct Case {
    std::string rel, text;
  };
  const std::vector<Case> cases = {
      {"a", ""}, {"deep/er/b", "line\n"}, {"nul", std::string("a\0b", 3)}, {"a", "replaced, longer than before"}};
  for (const auto& c : cases) {
    auto p = put(d.path() / c.rel, c.text);
    EXPECT_EQ(p, d.path() / c.rel);
    EXPECT_EQ(read(p), c.text) << c.rel;
    EXPECT_EQ(slurp(p, "<absent>"), c.text) << c.rel;
  }
  EXPECT_EQ(d.write("w/x", "via dir"), d.path() / "w/x");
  EXPECT_EQ(slurp(d.path() / "w/x"), "via dir");
  for (auto missing : {d.path() / "none", d.path() / "deep"}) {
    EXPECT_EQ(read(missing), std::nullopt) << missing;
    EXPECT_EQ(slurp(missing), "") << missing;
    EXPECT_EQ(slurp(missing, "<absent>"), "<absent>") << missing;
  }
}

TEST(TempHome, PointsQelHomeAtItselfUntilItEnds) {
  EnvGuard outer;
  for (std::optional<std::string> before : {std::optional<std::string>(), std::optional<std::string>("/elsewhere")}) {
    outer.set("QEL_HOME", before);
    std::filesystem::path made;
    {
      TempHome h;
      made = h.path();
      ASSERT_TRUE(h.made());
      EXPECT_TRUE(std::filesystem::is_directory(made));
      EXPECT_EQ(env_value("QEL_HOME"), made.string());
      h.write("sub/f", "x");
    }
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_EQ(env_value("QEL_HOME"), before);
  }
}

// A user's PATH on Debian leaves /usr/sbin out, where tc and nft are: each is found
// there, a tool on PATH is found first, and one found nowhere is said by its name.
TEST(Tools, AreFoundWhereTheirPackagesPutThemOrSaidToBeNowhere) {
  TempDir dir("qel-tools");
  const auto own = dir.write("tc", "#!/bin/sh\n");
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  const std::string narrow = "/usr/local/bin:/usr/bin:/bin";
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/tc")) << "iproute2 is installed by scripts/install-deps";
  struct Case {
    std::string path, tc;
  };
  for (const auto& c : {Case{narrow, "/usr/sbin/tc"}, Case{dir.path().string() + ":" + narrow, own.string()},
                        Case{"", "/usr/sbin/tc"}}) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path.c_str());
    EXPECT_EQ(tool_path("tc"), c.tc);
    EXPECT_EQ(tool("tc"), c.tc);
    EXPECT_EQ(missing_tool({"ip", "tc", "nft"}), std::nullopt);
    EXPECT_EQ(tool_path("qel-no-such-tool"), std::nullopt);
    EXPECT_EQ(tool("qel-no-such-tool"), "qel-no-such-tool");
    EXPECT_EQ(missing_tool({"tc", "qel-no-such-tool"}),
              "qel-no-such-tool is not installed (not on PATH, nor in /usr/sbin or /sbin)");
  }
  ScopedEnv path("PATH", narrow.c_str());
  EXPECT_EQ(path_with_system_dirs(), narrow + ":/usr/sbin:/sbin");
  ScopedEnv wide("PATH", "/sbin:/usr/bin:/usr/sbin");
  EXPECT_EQ(path_with_system_dirs(), "/sbin:/usr/bin:/usr/sbin");
}

TEST(WaitUntil, AnswersByTheBound) {
  struct Case {
    int true_from;  // the call from which the condition holds; -1: never
    std::chrono::milliseconds bound;
    bool want;
  };
  const std::vector<Case> cases = {{0, 0ms, true}, {0, 1s, true}, {3, 5s, true}, {-1, 50ms, false}};
  for (const auto& c : cases) {
    int calls = 0;
    auto t0 = std::chrono::steady_clock::now();
    bool got = wait_until([&] { return c.true_from >= 0 && calls++ >= c.true_from; }, c.bound, 1ms);
    EXPECT_EQ(got, c.want) << c.true_from;
    if (c.want) {
      EXPECT_EQ(calls, c.true_from + 1) << "it stops asking once the answer is yes";
    } else {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, c.bound) << "it asked until the bound";
    }
  }
}

TEST(Reap, FindsAndKillsOnlyTheProcessesOfAHome) {
  TempDir d("qel-support-reap");
  const std::string mine = "QEL_HOME=" + d.path().string();
  platform::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.env = {{"QEL_HOME", d.path().string()}};
  o.null_stdio = true;
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().text;
  std::optional<platform::ChildProcess> held(std::move(*child));
  const pid_t pid = held->pid();
  EXPECT_TRUE(wait_until([&] { return processes_with_env(mine) == std::vector<pid_t>{pid}; }, 5s));
  EXPECT_TRUE(processes_with_env(mine + "-other").empty());
  kill_processes_with_env(mine);
  auto st = held->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  kill_and_reap(held);
  EXPECT_TRUE(processes_with_env(mine).empty());
  std::optional<platform::ChildProcess> none;
  kill_and_reap(none);
}

}  // namespace
}  // namespace qel::test
