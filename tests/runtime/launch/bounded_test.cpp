// Bounded invocation with real child processes: exit codes, output capture, input,
// the budget that stops a program that hangs, and role runs with their labels.
#include "runtime/launch/bounded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/manifest/manifest_load.hpp"

namespace {

namespace rt = qel::runtime;
using namespace std::chrono_literals;

}  // namespace

TEST(Bounded, RunsToTheEndAndCollects) {
  struct Case {
    const char* tmpl;
    std::optional<std::string> input;
    std::optional<std::uint32_t> code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"sh -c \"echo out; echo err >&2; exit 3\"", std::nullopt, 3u, "out\n", "err\n"},
      // Not UTF-8 on standard output: that text comes back empty, the other intact.
      {"sh -c \"printf '\\377\\376'; echo fine >&2\"", std::nullopt, 0u, "", "fine\n"},
      {"cat", std::string("fed bytes"), 0u, "fed bytes", ""},
      // A program that never reads its input still ends the run when it exits.
      {"true", std::string(1 << 20, 'x'), 0u, "", ""},
      {"sh -c \"kill -9 $$\"", std::nullopt, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    auto r = rt::invoke_bounded(c.tmpl, {}, 30s, c.input);
    ASSERT_TRUE(r) << c.tmpl << ": " << r.error().text();
    EXPECT_EQ(r->code(), c.code) << c.tmpl;
    EXPECT_EQ(r->stdout_text, c.out) << c.tmpl;
    EXPECT_EQ(r->stderr_text, c.err) << c.tmpl;
  }
  EXPECT_EQ(rt::exit_code_debug(3u), "Some(3)");
  EXPECT_EQ(rt::exit_code_debug(std::nullopt), "None");
}

TEST(Bounded, AProgramThatHangsIsStoppedAtItsBound) {
  auto r = rt::invoke_bounded("sleep {secs}", {{"secs", "600"}}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bounded invocation timed out after 1s (killed): sleep 600");
  // A zero budget stops whatever has not exited at the first look.
  auto zero = rt::invoke_bounded("sleep 600", {}, 0s);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "bounded invocation timed out after 0ns (killed): sleep 600");
}

TEST(Bounded, FailuresBeforeAnythingStarts) {
  EXPECT_EQ(rt::invoke_bounded("   ", {}, 1s).error().text(), "command template produced an empty command");
  EXPECT_EQ(rt::invoke_bounded("echo {nope}", {}, 1s).error().text(),
            "no value for substitution key {nope} in command: echo {nope}");
  auto spawn = rt::invoke_bounded("/nonexistent/program", {}, 1s);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().text().rfind("failed to spawn session: ", 0), 0u) << spawn.error().text();
}

TEST(Bounded, RolesRunWithTheLaunchersKeysAndNoIdentity) {
  auto m = rt::manifest::load_manifest(
      "[adapter]\nname = \"r\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
      "[session.self]\ncommand = \"x\"\n"
      "[session.echo_commune]\ncommand = \"sh -c \\\"echo {adapter_dir} $QEL_AGENT_ID $MINE; cat\\\"\"\n"
      "[session.notif]\ncommand = \"sh -c \\\"sleep 600\\\" {adapter_name}\"\n");
  ASSERT_TRUE(m) << m.error().display();
  rt::RoleLauncher l;
  l.manifest = *m;
  l.adapter_dir = "/opt/r";
  l.adapter_name = "r";
  l.env = {{"MINE", "set"}, {"QEL_AGENT_ID", "leak"}};
  auto r = rt::run_bounded_with_input(l, "echo_commune", {}, 30s, std::string("in"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdout_text, "/opt/r set\nin");
  auto t = rt::run_bounded(l, "notif", {}, 0s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "bounded invocation timed out after 0ns (killed): sh -c \"sleep 600\" r");
  EXPECT_EQ(rt::run_bounded(l, "signoff", {}, 1s).error().text(), "manifest declares no [session.signoff] role");
}
