#include "client/logon_task.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace qel::client::logon_task {
namespace {

namespace fs = std::filesystem;

const std::string kRegistered = "at-logon task 'qel-core daemon' registered (auto-starts at logon)";

std::string stale_warning(const std::string& action) {
  return "\n  WARNING stale at-logon action `" + action +
         "` (bare `daemon run`, no `--detached`) — a legacy registration. Re-register via the current installer (or "
         "`qel node start`). Harmless (the daemon self-protects) but re-register to clear.";
}

TEST(LogonTask, StatusOfTheUserUnit) {
  struct Case {
    const char* name;
    std::optional<std::string> unit;  // none: no unit file
    bool enabled;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no unit", std::nullopt, false, std::nullopt},
      {"unit placed, never enabled", "[Service]\nExecStart=/opt/qel daemon run --detached\n", false, std::nullopt},
      {"enabled, detached", "[Service]\nExecStart=/opt/qel daemon run --detached\n", true, kRegistered},
      {"enabled, daemon start", "[Service]\nExecStart=/opt/qel daemon start\n", true, kRegistered},
      {"enabled, bare run in capitals", "[Service]\r\nExecStart= /opt/qel DAEMON RUN \r\n", true,
       kRegistered + stale_warning("/opt/qel DAEMON RUN")},
      {"the first ExecStart counts", "[Service]\nExecStart=/opt/qel daemon run\nExecStart=/opt/qel daemon start\n",
       true, kRegistered + stale_warning("/opt/qel daemon run")},
      {"a label in other letters is no action line", "[Service]\nexecstart=/opt/qel daemon run\n", true, kRegistered},
      {"no action line", "[Unit]\nDescription=qel\n", true, kRegistered},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path units = dir.path() / "systemd" / "user";
    fs::create_directories(units);
    if (c.unit) dir.write(fs::path("systemd/user") / kUnitFile, *c.unit);
    if (c.enabled) {
      fs::create_directories(units / "default.target.wants");
      fs::create_symlink(units / kUnitFile, units / "default.target.wants" / kUnitFile);
    }
    EXPECT_EQ(status_in(units), c.want) << c.name;
    test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
    EXPECT_EQ(status(), c.want) << c.name << " (through XDG_CONFIG_HOME)";
  }
}

TEST(LogonTask, UnitDirectoryFollowsXdgThenHome) {
  test::EnvGuard env;
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("HOME", "/home/u");
  EXPECT_EQ(unit_dir(), fs::path("/cfg/systemd/user"));
  env.set("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(unit_dir(), fs::path("/home/u/.config/systemd/user"));
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(unit_dir(), fs::path("/home/u/.config/systemd/user"));
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  EXPECT_EQ(unit_dir(), std::nullopt);
  EXPECT_EQ(status(), std::nullopt);
}

TEST(LogonTask, StaleActions) {
  struct Case {
    const char* action;
    bool stale;
  };
  for (const auto& c : std::vector<Case>{
           {"/opt/qel daemon run", true},
           {"/opt/qel DAEMON RUN", true},
           {"/opt/qel daemon run --detached", false},
           {"/opt/qel daemon run --DETACHED", false},
           {"/opt/qel daemon start", false},
           {"/opt/qel node start", false},
           {"", false},
       })
    EXPECT_EQ(is_stale_action(c.action), c.stale) << c.action;
}

}  // namespace
}  // namespace qel::client::logon_task
