#include "cli/commands/update_docs/update_common.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::cli {
namespace {

// The codes of the legs after the core leg, in order, and what the command exits with.
TEST(UpdateLegs, ARefusalGivesWayToALaterFailureAndTheFirstFailureStands) {
  struct Case {
    std::vector<int> legs;
    int want;
  };
  const std::vector<Case> cases = {
      {{0, 0}, 0}, {{3, 0}, 3}, {{3, 1}, 1}, {{1, 3}, 1}, {{0, 3}, 3}, {{2, 1}, 2}, {{3, 3}, 3}, {{3, 2}, 2},
  };
  for (const auto& c : cases) {
    int code = 0;
    for (int leg : c.legs) code = fold_leg_code(code, leg);
    EXPECT_EQ(code, c.want) << c.legs[0] << "," << c.legs[1];
  }
}

}  // namespace
}  // namespace qel::cli
