#include "client/index_writer_stats.hpp"

#include <gtest/gtest.h>

namespace qel::client {
namespace {

TEST(CycleCountersReader, ReadsAllThreeOrNamesWhatIsWrong) {
  EXPECT_EQ(read_cycle_counters(R"({"derivations":3,"tree_scans":2,"branch_enumerations":1,"extra":[1]})"),
            (CycleCounters{1, 2, 3}));
  EXPECT_EQ(read_cycle_counters("[4,5,6]"), (CycleCounters{4, 5, 6}));
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"tree_scans":1,"derivations":1})", "missing field `branch_enumerations`"},
      {R"({"branch_enumerations":-1,"tree_scans":1,"derivations":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"branch_enumerations":1.5,"tree_scans":1,"derivations":1})", "invalid type: floating point `1.5`"},
      {"[1,2]", "invalid length 2, expected struct CycleCounters with 3 elements"},
      {R"({"tree_scans":1,"tree_scans":2})", "duplicate field `tree_scans`"},
  };
  for (const auto& c : cases) {
    auto r = read_cycle_counters(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << " -> " << r.error().text();
  }
}

}  // namespace
}  // namespace qel::client
