/*
 * Drives `StrikeState` with runs of failures, timeouts and successes, and checks three places
 * where they show: its snapshot, the lines on stderr and the host error in the endpoint's
 * `info.json`. Failures are counted per slot and timeouts in a lane of their own. A lane that
 * reaches its budget sets a text, which is published with those of the other lanes until a success
 * clears it. The fixture writes the record first, since the tests read the published error back
 * from it.
 */
#include "live/strikes.hpp"

#include <gtest/gtest.h>

#include "live/live_home.hpp"
#include "store/perch/info_json.hpp"

using namespace qel::live;
namespace perch = qel::store::perch;
namespace ij = qel::store::info_json;

namespace {

// Reads the file anew on each call, so it shows what was published, not what the state holds in
// memory. An unreadable record and one without an error both give no value.
std::optional<qel::store::PsycheHostError> host_error() {
  auto rec = ij::read(perch::endpoint_dir("alpha"));
  return rec ? rec->psyche_host_error : std::nullopt;
}

class Strikes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Budgets set in the surrounding environment would shift the counts, so both are unset and the
    // defaults apply: 10 timeouts, 3 failures.
    home_.env().unset("QEL_PSYCHE_TIMEOUT_STRIKE_BUDGET");
    home_.env().unset("QEL_PSYCHE_TURN_STRIKE_BUDGET");
    std::filesystem::create_directories(perch::endpoint_dir("alpha"));
    ASSERT_TRUE(ij::write(perch::endpoint_dir("alpha"), qel::store::InfoJson::make("alpha", "0", 1, "s", "live_agent")));
  }
  // Declared before `state_`, so the temporary home exists when the state is built and outlives
  // it.
  qel::test::TempHome home_;
  StrikeState state_{"alpha"};
};

TEST_F(Strikes, TenthTimeoutSetsTheTextAndTheCountStartsAgain) {
  testing::internal::CaptureStderr();
  // Nine timeouts are one short of the budget: they are counted, but nothing is set or published
  // yet.
  for (int i = 0; i < 9; ++i) state_.record(Slot::Turn, TurnOutcome::timeout("turn: slow"));
  EXPECT_FALSE(state_.snapshot().timeout_text);
  EXPECT_FALSE(host_error());
  state_.record(Slot::Turn, TurnOutcome::timeout("turn: slow"));
  // The eleventh timeout is logged as 1/10 because the tenth restarted the count. The text set by
  // the tenth stays in place meanwhile.
  state_.record(Slot::Turn, TurnOutcome::timeout("turn: slow"));
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PSYCHE_TIMEOUT:alpha (turn kill 10/10): turn: slow\nPSYCHE_TIMEOUT:alpha (turn kill 1/10): turn: slow\n"),
            std::string::npos)
      << err;
  const std::string text = "psyche turn timed out 10x consecutively (bound kills, not a defect): turn: slow";
  EXPECT_EQ(state_.snapshot().timeout_text, text);
  auto fault = host_error();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->reason, text);
  EXPECT_EQ(fault->slots, (std::map<std::string, std::string>{{"timeout", text}}));
  // A success of the other slot still ends a timeout run.
  state_.record(Slot::Ingest, TurnOutcome::ok());
  EXPECT_EQ(state_.snapshot().timeout_streak, 0u);
  EXPECT_FALSE(state_.snapshot().timeout_text);
  EXPECT_FALSE(host_error());
}

TEST_F(Strikes, FailuresCountPerSlotAndPublishInLaneOrder) {
  testing::internal::CaptureStderr();
  // Ingest fails first, yet the published reason lists turn, ingest, timeout: the order is that of
  // the lanes, not of the events. The ten timeouts that follow leave both failure texts standing.
  for (int i = 0; i < 3; ++i) state_.record(Slot::Ingest, TurnOutcome::failure("ingest: boom"));
  for (int i = 0; i < 3; ++i) state_.record(Slot::Turn, TurnOutcome::failure("turn: bad"));
  for (int i = 0; i < 10; ++i) state_.record(Slot::Turn, TurnOutcome::timeout("turn: slow"));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PSYCHE_TURN_FAIL:alpha (ingest strike 3/3): ingest: boom\n"), std::string::npos) << err;
  auto fault = host_error();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->reason,
            "psyche turn failed 3x consecutively: turn: bad | psyche ingest failed 3x consecutively: ingest: boom | "
            "psyche turn timed out 10x consecutively (bound kills, not a defect): turn: slow");
  EXPECT_EQ(fault->slots.size(), 3u);
  // A turn success clears the turn and timeout lanes, never the ingest one.
  state_.record(Slot::Turn, TurnOutcome::ok());
  fault = host_error();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->reason, "psyche ingest failed 3x consecutively: ingest: boom");
  EXPECT_EQ(fault->slots.count("ingest"), 1u);
  EXPECT_EQ(fault->slots.size(), 1u);
}

TEST_F(Strikes, BudgetValues) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t budget;
  };
  // A plus sign and leading zeros are read, but a leading blank, a word or an empty value gives
  // the default. 4294967296 is one more than 32 bits can hold, and it too falls back to 3 rather
  // than wrapping to 0.
  for (const auto& c : {Case{std::nullopt, 3}, Case{"0", 0}, Case{"+5", 5}, Case{" 5", 3}, Case{"five", 3},
                        Case{"", 3}, Case{"4294967296", 3}, Case{"007", 7}}) {
    home_.env().set("QEL_PSYCHE_TURN_STRIKE_BUDGET", c.value);
    EXPECT_EQ(read_budget("QEL_PSYCHE_TURN_STRIKE_BUDGET", kDefaultTurnBudget), c.budget) << c.value.value_or("unset");
  }
  // With a budget of 0 the first failure already sets the text, hence `1x`. The state was built
  // before this value was set, so the budget is not fixed at construction.
  home_.env().set("QEL_PSYCHE_TURN_STRIKE_BUDGET", "0");
  testing::internal::CaptureStderr();
  state_.record(Slot::Turn, TurnOutcome::failure("turn: x"));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(state_.snapshot().turn_text, "psyche turn failed 1x consecutively: turn: x");
}

TEST_F(Strikes, SeedingTakesKnownLanesAndDropsTheRestAtTheNextPublish) {
  // Puts one lane the state knows and one it does not into the record, as if left by an earlier
  // run.
  ASSERT_TRUE(ij::set_psyche_host_error(perch::endpoint_dir("alpha"), "r",
                                        {{"ingest", "ingest stuck"}, {"legacy", "old"}}));
  testing::internal::CaptureStderr();
  state_.seed_from_info();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PSYCHE_SLOT_UNKNOWN:alpha (ignored, not seeded — this binary owns no latch that clears it): legacy\n");
  EXPECT_EQ(state_.snapshot().ingest_text, "ingest stuck");
  // This success has no turn text to clear, but it publishes the lanes again. Only `ingest` was
  // seeded, so `legacy` disappears from the record, and the ingest text stays because a turn
  // success does not end it.
  state_.record(Slot::Turn, TurnOutcome::ok());
  auto fault = host_error();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->slots, (std::map<std::string, std::string>{{"ingest", "ingest stuck"}}));
}

}  // namespace
