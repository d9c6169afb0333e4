// Harness sessions: the command an adapter gives, and the traced launch through the
// broker.
#include <gtest/gtest.h>

#include "client/harness_launch.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "daemon/shell_test_fixture.hpp"

namespace qel::daemon::testing {
namespace {

using namespace qel::client::harnesshost;

runtime::manifest::Manifest manifest(const std::string& rest, const std::string& kind = "harness") {
  std::string text = "[adapter]\nname = \"h\"\nkind = \"" + kind + "\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n" + rest;
  auto m = runtime::manifest::load_manifest(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *m : runtime::manifest::Manifest{};
}

TEST(HarnessCommand, RolesKeysAndEnvironment) {
  auto m = manifest(
      "[session.self]\ncommand = \"agent --id {id} --sid {session_id} --as {adapter_name}\"\n"
      "[session.resume]\ncommand = \"agent resume {session_name}\"\n"
      "[env.A]\ndirection = \"inject\"\nvalue = \"{id}-{adapter_dir}\"\n"
      "[env.B]\ndirection = \"read\"\nvalue = \"x\"\n"
      "[message-idle-translation-binary]\ncommand = \"{adapter_dir}/tr --for {adapter_name}\"\n");
  auto fresh = client::harnesshost::session_command("ep", "h:prof", "s1", m, false, "/ad", std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->argv, (std::vector<std::string>{"agent", "--id", "ep", "--sid", "s1", "--as", "h:prof"}));
  EXPECT_EQ(fresh->env, (std::map<std::string, std::string>{{"A", "ep-/ad"}}));
  ASSERT_TRUE(fresh->translation);
  EXPECT_EQ(fresh->translation->back(), "h:prof");

  auto resumed = client::harnesshost::session_command("ep", "h", "s1", m, true, "/ad", std::nullopt);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->argv, (std::vector<std::string>{"agent", "resume", "ep"}));

  auto self_only = manifest("[session.self]\ncommand = \"a {node}\"\n");
  EXPECT_EQ(client::harnesshost::session_command("ep", "h", "s", self_only, true, std::nullopt, "box")->argv,
            (std::vector<std::string>{"a", "box"}));
  EXPECT_EQ(client::harnesshost::session_command("ep", "h", "s", self_only, false, std::nullopt, std::nullopt).error(),
            "no value for substitution key {node} in command: a {node}");

  EXPECT_EQ(client::harnesshost::session_command("ep", "h", "s", manifest(""), true, std::nullopt, std::nullopt).error(),
            "adapter 'h' declares no [session.self] — nothing to bring up");
  EXPECT_EQ(client::harnesshost::session_command("ep", "h", "s", manifest("[session.self]\ncommand = \"  \"\n"), false, std::nullopt,
                            std::nullopt)
                .error(),
            "empty session command");
  auto shell = manifest("[session.self]\ncommand = \"x\"\n[shell]\nspawn = \"sh\"\n", "shell");
  EXPECT_EQ(client::harnesshost::session_command("ep", "sh1", "s", shell, false, std::nullopt, std::nullopt).error(),
            "adapter 'sh1' is kind=Shell, not a harness — the endpoint lifecycle verbs bring up harness endpoints");
}

TEST(HarnessCommand, Hex16) {
  EXPECT_TRUE(client::harnesshost::is_hex16("0123456789abcdef"));
  EXPECT_FALSE(client::harnesshost::is_hex16("0123456789ABCDEF"));
  EXPECT_FALSE(client::harnesshost::is_hex16("0123456789abcde"));
  EXPECT_FALSE(client::harnesshost::is_hex16("0123456789abcdef0"));
  EXPECT_FALSE(client::harnesshost::is_hex16("0123456789abcdeg"));
}

class HarnessLaunchTest : public ShellHomeTest {};

TEST_F(HarnessLaunchTest, AMissingBrokerIsTracedPhaseByPhase) {
  auto m = manifest("[session.self]\ncommand = \"sh -c true\"\n");
  // The phases are a diagnostic: a plain run says nothing of them.
  env_.unset("QEL_VERBOSE");
  ::testing::internal::CaptureStderr();
  auto quiet = client::harnesshost::launch_harness_session("qel-daemon-broker-none.sock", "ep", "h", "s", m,
                                                           std::nullopt, false, std::nullopt, std::nullopt);
  EXPECT_FALSE(quiet);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  env_.set("QEL_VERBOSE", "1");
  ::testing::internal::CaptureStderr();
  auto r = client::harnesshost::launch_harness_session("qel-daemon-broker-none.sock", "ep", "h", "s", m, std::nullopt, false, std::nullopt,
                                  std::nullopt);
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("broker connect: ", 0), 0u);
  std::vector<std::string> phases;
  for (std::size_t p = 0; (p = err.find(" phase=", p)) != std::string::npos; p += 7)
    phases.push_back(err.substr(p + 7, err.find(' ', p + 7) - p - 7));
  EXPECT_EQ(phases, (std::vector<std::string>{"enter", "prepared", "connecting", "connect_failed"}));
  EXPECT_NE(err.find("ER_LAUNCH_PHASE:ep phase=enter t_ms="), std::string::npos);
  EXPECT_NE(err.find(" adapter=h\n"), std::string::npos);
  EXPECT_NE(err.find(" program=sh\n"), std::string::npos);
}

TEST_F(HarnessLaunchTest, TheBrokerHostsTheSessionAndAFreshLaunchMeetsIt) {
  start_broker();
  auto m = manifest("[session.self]\ncommand = \"sh -c {q}\"\n");
  // The template key q has no value: the session command refuses it.
  auto bad = client::harnesshost::launch_harness_session(client::broker_socket_name(), "ep", "h", "s", m, std::nullopt, false, std::nullopt,
                                    std::nullopt);
  ASSERT_FALSE(bad);

  auto good_m = manifest("[session.self]\ncommand = \"sleep 30\"\n");
  env_.set("QEL_VERBOSE", "1");
  ::testing::internal::CaptureStderr();
  auto r = client::harnesshost::launch_harness_session(client::broker_socket_name(), "ep", "h", "s", good_m, dir_.string(), false, std::nullopt,
                                  std::nullopt);
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->pid);
  EXPECT_NE(err.find("ER_LAUNCH_PHASE:ep phase=spawned t_ms="), std::string::npos);
  EXPECT_NE(err.find(" session=" + std::to_string(r->session_id) + " pid=Some(" + std::to_string(*r->pid) + ")"),
            std::string::npos);

  auto again = client::harnesshost::launch_fresh_harness_session(client::broker_socket_name(), "ep", "h", "s2", good_m, std::nullopt, std::nullopt,
                                            std::nullopt);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(std::holds_alternative<client::harnesshost::FreshConflict>(*again));
  EXPECT_EQ(std::get<client::harnesshost::FreshConflict>(*again).session_id, r->session_id);
}

}  // namespace
}  // namespace qel::daemon::testing
