// The pump's heartbeat against the status commands' stall check: a pump that beats on
// its own schedule, even a pass late, is never called stalled, whatever its period.
#include <gtest/gtest.h>

#include <chrono>

#include "brain/pump/pump.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"

namespace qel::cli {
namespace {

using std::chrono::milliseconds;

TEST(PumpStall, AHeartbeatOnItsScheduleIsNeverCalledStalled) {
  const std::uint64_t tick = 1'700'000'000'000;
  for (std::uint64_t period : {100u, 500u, 1000u, 1500u, 2000u, 5000u, 30000u, 120000u}) {
    const auto gap = static_cast<std::uint64_t>(brain::pump::heartbeat_gap(milliseconds(period)).count());
    EXPECT_LE(gap, 5000u) << period;
    // Two gaps old: the next beat is one whole gap late.
    EXPECT_EQ(pump_stall_warning(tick, tick + 2 * gap, period), std::nullopt) << period << " ms, gap " << gap;
  }
  // A pump that stopped beating is still told apart.
  EXPECT_NE(pump_stall_warning(tick, tick + 3001, 1000), std::nullopt);
}

}  // namespace
}  // namespace qel::cli
