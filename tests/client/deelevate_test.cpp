/*
 * Covers finding the user who ran the program through sudo or pkexec, and starting a child as that
 * user. The first test steers shell_token with environment variables and checks how
 * can_drop_elevation and respawn_unelevated follow from it. The second needs root: it starts a
 * real shell as uid 65534 and reads what it wrote.
 */
#include "client/deelevate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/proc/daemonize.hpp"
#include "support/temp_home.hpp"

namespace qel::client::deelevate {
namespace {

using namespace std::chrono_literals;

TEST(Deelevate, TokenFromTheInvokingUser) {
  qel::test::EnvGuard env({"SUDO_UID", "SUDO_GID", "PKEXEC_UID"});
  // All three are cleared first, so a test run that is itself under sudo starts from the same
  // state.
  env.set("SUDO_UID", std::nullopt);
  env.set("SUDO_GID", std::nullopt);
  env.set("PKEXEC_UID", std::nullopt);
  auto none = shell_token();
  ASSERT_TRUE(none);
  // The outer result reports a lookup error and the inner optional whether there is an invoking
  // user; here the lookup succeeds and finds none.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(can_drop_elevation());
  EXPECT_EQ(respawn_unelevated("/bin/true", {}).kind, DeelevateOutcome::Kind::NotRespawned);

  // A value that is not a number counts as no user, not as an error.
  env.set("SUDO_UID", "x12");
  ASSERT_TRUE(shell_token());
  EXPECT_FALSE(*shell_token());

  env.set("SUDO_UID", "0");
  auto root = shell_token();
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->uid, 0u);
  EXPECT_FALSE(can_drop_elevation()) << "a root token is no identity to drop to";
  EXPECT_EQ(respawn_unelevated("/bin/true", {}).kind, DeelevateOutcome::Kind::NotRespawned);

  env.set("SUDO_UID", std::nullopt);
  // With SUDO_UID unset, PKEXEC_UID supplies the user.
  env.set("PKEXEC_UID", "0");
  ASSERT_TRUE(shell_token() && *shell_token());

  env.set("PKEXEC_UID", "3999999999");
  auto unknown = shell_token();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "no passwd entry for uid 3999999999");
  if (is_elevated()) {
    EXPECT_EQ(respawn_unelevated("/bin/true", {}).kind, DeelevateOutcome::Kind::Failed);
  }
}

TEST(Deelevate, RespawnRunsAsTheInvokingUserWithTheSameStateHome) {
  if (!is_elevated()) GTEST_SKIP() << "needs root";
  auto nobody = platform::daemonize::user_entry(65534);
  if (!nobody) GTEST_SKIP() << "no uid 65534 on this machine";
  qel::test::EnvGuard env({"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "QEL_HOME"});
  env.set("SUDO_UID", "65534");
  env.set("SUDO_GID", std::to_string(nobody->gid));
  env.set("PKEXEC_UID", std::nullopt);
  qel::test::TempDir tmp("qel-deelevate");
  // The directory is opened to everyone below, since the child runs as another user and must
  // create its output file there.
  std::filesystem::path dir = tmp.path();
  ::chmod(dir.c_str(), 0777);
  env.set("QEL_HOME", (dir / "home").string());
  EXPECT_TRUE(can_drop_elevation());

  auto out = dir / "out";
  auto r = respawn_unelevated("/bin/sh", {"-c", "echo \"$(id -u) $QEL_HOME $USER\" > " + out.string()});
  ASSERT_EQ(r.kind, DeelevateOutcome::Kind::Respawned) << r.error.text;
  EXPECT_GT(r.pid, 0u);
  std::string text;
  // The respawn does not wait for the child to finish, so the file is polled for up to 250 × 20
  // ms, or five seconds.
  for (int i = 0; i < 250 && text.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream f(out);
    std::getline(f, text);
  }
  EXPECT_EQ(text, "65534 " + (dir / "home").string() + " " + nobody->name);
}

}  // namespace
}  // namespace qel::client::deelevate
