// B's access rules refusing A, seen from A's command line: each cross-node command that
// B's gate turns away says that B's rules refused it, names the surface and exits
// non-zero, instead of reading the refusal as an ended session or a silent node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/mesh/pump_nodes.hpp"
#include "e2e/pty_reader.hpp"

namespace {

using namespace std::chrono_literals;

class Refusals : public qel::e2e::TwoNodes {};

TEST_F(Refusals, EachRefusedCommandSaysBsRulesRefusedIt) {
  // Hosted on B and listed so on A, so that each command asks B's gate.
  ASSERT_NO_FATAL_FAILURE(host_on_b("beta"));
  const std::string node = b_.id.substr(0, 12);
  const std::string at = "beta@" + node;

  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "beta", a_, {"RC_VIEW", "RC_ATTACH", "DIGEST", "WAKE", "SHELL_LINK", "FORK"}));

  struct Case {
    std::vector<std::string> args;
    std::string line_start;  // the verdict's tag and target
    std::string surface;
    bool terminal = false;  // run on a terminal of its own, as a viewer is
  };
  const std::vector<Case> cases{
      {{"rc", at, "--view"}, "RC_FAIL:" + at + ": refused by ", "RC_VIEW", true},
      {{"rc", at}, "RC_FAIL:" + at + ": refused by ", "RC_ATTACH", true},
      {{"endpoint", "digest", at}, "DIGEST_REFUSED:" + at + " \u2014 refused by ", "DIGEST"},
      {{"endpoint", "wake", at}, "WOKE_REFUSED:" + at + ": refused by ", "WAKE"},
      {{"shell", "cmd", "--owner", "beta", "sh1@" + node, "ping"}, "SHELL_REMOTE_REFUSED:sh1: refused by ",
       "SHELL_LINK"},
      {{"endpoint", "fork", at, "beta2", "--subnet", "ops"}, "FORK_REFUSED:" + at + " on ", "FORK"},
  };
  for (const auto& c : cases) {
    qel::e2e::Ran r;
    if (c.terminal) {
      auto p = qel::platform::spawn_pty(a_.command(c.args), 50, 200);
      ASSERT_TRUE(p) << c.surface;
      qel::e2e::PtyReader pty(std::move(*p));
      r.code = pty.finish(60s);
      r.out = pty.output();
      std::erase(r.out, '\r');
    } else {
      r = qel_on(a_, c.args, 60s);
    }
    const std::string all = r.out + r.err;
    EXPECT_NE(r.code, 0) << c.surface << ": " << all;
    EXPECT_NE(all.find(c.line_start), std::string::npos) << c.surface << ": " << all << "\nB:\n" << b_.log();
    EXPECT_NE(all.find("'s access rules (" + c.surface + ")\n"), std::string::npos) << c.surface << ": " << all;
    // Nothing reads as an ended session or a node that kept silent.
    for (const char* old : {"no live session", "did not answer", "closed the stream without a reply"})
      EXPECT_EQ(all.find(old), std::string::npos) << c.surface << ": " << all;
  }
  // The fork made nothing on B.
  EXPECT_FALSE(std::filesystem::exists(b_.endpoint_dir("beta2")));
}

}  // namespace
