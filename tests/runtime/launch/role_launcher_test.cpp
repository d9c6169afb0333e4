#include "runtime/launch/role_launcher.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace rt = qel::runtime;
namespace mf = qel::runtime::manifest;
namespace fs = std::filesystem;

namespace {

using qel::test::slurp;

}  // namespace

TEST(RoleLauncher, CommandShapesProgramDirectoryAndEnvironment) {
  rt::RoleLauncher l;
  l.adapter_dir = "/opt/adapter";
  l.adapter_name = "shellish";
  l.cwd = "/srv";
  l.env = {{"PATH", "/launcher/bin"}, {"QEL_AGENT_ID", "leak"}};
  mf::SessionRole role;
  role.command = "tool {notif_id} \"{adapter_name} x\" {adapter_dir}";
  role.env_remove = {"PATH", "HOME"};
  role.recursion_guard_env = "IN_NOTIF";
  auto cmd = rt::build_role_command(l, role, {{"notif_id", "P:1"}, {"adapter_dir", "/caller"}});
  ASSERT_TRUE(cmd) << cmd.error().text();
  EXPECT_EQ(cmd->program, "tool");  // not in the adapter directory: left to PATH
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"P:1", "shellish x", "/opt/adapter"}));
  EXPECT_EQ(cmd->cwd, std::optional<std::string>("/srv"));
  // PATH is removed by the role but set by the launcher: it stays set.
  EXPECT_EQ(cmd->env.at("PATH"), "/launcher/bin");
  EXPECT_EQ(cmd->env.at("IN_NOTIF"), "1");
  EXPECT_FALSE(cmd->env.contains("QEL_AGENT_ID"));
  EXPECT_EQ(cmd->env_remove,
            (std::vector<std::string>{"HOME", "QEL_ENDPOINT_ID", "VUN_SESSION_ID", "QEL_AGENT_ID"}));

  role.cwd = "/work/{notif_id}";
  EXPECT_EQ(rt::build_role_command(l, role, {{"notif_id", "n"}})->cwd, std::optional<std::string>("/work/n"));
  role.command = "{missing}";
  EXPECT_FALSE(rt::build_role_command(l, role, {}));
  role.command = "  ";
  EXPECT_EQ(rt::build_role_command(l, role, {}).error().text(), "command template produced an empty command");
}

// The engine room's roles start in its own directory whatever the manifest says; a
// role that names one is told so on standard error. Other endpoints keep theirs.
TEST(RoleLauncher, EngineRoomRolesStartInItsOwnDirectory) {
  qel::test::TempHome home;
  rt::RoleLauncher l;
  l.cwd = "/srv";
  l.endpoint = "engine-room";
  mf::SessionRole role;
  role.command = "tool";
  const std::string own = (home.path() / "engineroom" / "cwd").string();

  testing::internal::CaptureStderr();
  auto plain = rt::build_role_command(l, role, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->cwd, std::optional<std::string>(own));

  role.cwd = "/w/\"{notif_id}\"";
  testing::internal::CaptureStderr();
  auto forced = rt::build_role_command(l, role, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ER_CWD_FORCED: manifest role cwd \"/w/\\\"{notif_id}\\\"\" IGNORED for the engine room — it always "
            "launches from its own sequestered dir " +
                own + "\n");
  ASSERT_TRUE(forced);  // the placeholder is never expanded, so its absence is no failure
  EXPECT_EQ(forced->cwd, std::optional<std::string>(own));

  l.endpoint = "engine-room-2";
  role.cwd = "/w";
  EXPECT_EQ(rt::build_role_command(l, role, {})->cwd, std::optional<std::string>("/w"));
}

TEST(RoleLauncher, DetachedNotifRoleRunsWithoutTheSessionIdentity) {
  qel::test::TempDir tmp("qel-role");
  fs::path dir = tmp.path();
  {
    std::ofstream s(dir / "notify.sh");
    s << "#!/bin/sh\necho \"$1|${VUN_SESSION_ID-unset}|${GUARD-}|$(pwd)\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\n";
  }
  ::chmod((dir / "notify.sh").c_str(), 0755);
  ::setenv("VUN_SESSION_ID", "sess", 1);

  rt::RoleLauncher l;
  l.adapter_dir = dir.string();
  mf::SessionRole role;
  role.command = "notify.sh {notif_body} {out}";
  role.recursion_guard_env = "GUARD";
  role.cwd = dir.string();
  l.manifest.session.notif = role;
  auto pid = rt::spawn_role_detached(l, "notif", {{"notif_body", "hello"}, {"out", (dir / "out").string()}});
  ::unsetenv("VUN_SESSION_ID");
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_GT(*pid, 0u);
  for (int i = 0; i < 400 && !fs::exists(dir / "out"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(slurp(dir / "out"), "hello|unset|1|" + dir.string() + "\n");

  auto none = rt::spawn_role_detached(l, "signoff", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "manifest declares no [session.signoff] role");
  l.manifest.session.notif->command = "notify.sh {nope}";
  EXPECT_EQ(rt::spawn_role_detached(l, "notif", {}).error().text(),
            "no value for substitution key {nope} in command: notify.sh {nope}");
}
