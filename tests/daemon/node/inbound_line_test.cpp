// The daemon's standard-error line for a bad inbound-reachability verdict.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daemon/node/daemon_main.hpp"
#include "store/trust/inbound.hpp"

namespace {

using qel::daemon::inbound_reachability_line;

TEST(InboundReachabilityLine, TheTagThenTheWarningAsItIsEndingInOneLineFeed) {
  struct Case {
    std::string warning, line;
  } cases[] = {
      {"warning: w. Fix:\n  cmd\n", "INBOUND_REACHABILITY: warning: w. Fix:\n  cmd\n"},
      {"note: n\r\n  check", "INBOUND_REACHABILITY: note: n\r\n  check\n"},
      {"", "INBOUND_REACHABILITY: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(inbound_reachability_line(c.warning), c.line) << c.warning;

  // A warning of the store, which already ends in its line feed, gets no second one.
  const auto warning = qel::store::inbound::verdict_warning(qel::store::InboundVerdict::Blocked{"ufw", "FIX"});
  ASSERT_TRUE(warning);
  const auto line = inbound_reachability_line(*warning);
  EXPECT_EQ(line.find("INBOUND_REACHABILITY: warning: ufw is active"), 0u);
  EXPECT_TRUE(line.ends_with("Fix:\n  FIX\n")) << line;
  EXPECT_FALSE(line.ends_with("\n\n")) << line;
}

}  // namespace
