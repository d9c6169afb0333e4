#include <gtest/gtest.h>

#include "cli/args/duration.hpp"

namespace qel::cli {
namespace {

using Unit = DurationValue::Unit;

TEST(Duration, AcceptedForms) {
  struct Row {
    const char* in;
    std::uint64_t amount;
    Unit unit;
  };
  const Row rows[] = {{"30", 30, Unit::Minutes},    {"90s", 90, Unit::Seconds}, {"2m", 2, Unit::Minutes},
                      {" 45 ", 45, Unit::Minutes},  {"0", 0, Unit::Minutes},    {"007s", 7, Unit::Seconds},
                      {"18446744073709551615s", UINT64_MAX, Unit::Seconds},
                      {"\u00a012\u3000", 12, Unit::Minutes}};
  for (const auto& r : rows) {
    auto d = parse_duration_value(r.in);
    ASSERT_TRUE(d) << r.in;
    EXPECT_EQ(*d, (DurationValue{r.amount, r.unit})) << r.in;
  }
}

TEST(Duration, RefusedWithTheirMessages) {
  const std::string usage = ": use a number of minutes (30), or a number with an explicit unit (90s, 2m)";
  for (const char* in : {"", "   ", "m", "s", "+5", "-5", "5M", "5 m", "1.5", "5ms", "5h", "5min"}) {
    auto d = parse_duration_value(in);
    ASSERT_FALSE(d) << in;
    EXPECT_TRUE(d.error().ends_with(usage)) << d.error();
  }
  EXPECT_EQ(parse_duration_value("5h").error(), "invalid timeout \"5h\"" + usage);
  EXPECT_EQ(parse_duration_value(" x ").error(), "invalid timeout \" x \"" + usage);
  EXPECT_EQ(parse_duration_value("a\"b\\\t").error(), "invalid timeout \"a\\\"b\\\\\\t\"" + usage);
  EXPECT_EQ(parse_duration_value("18446744073709551616").error(),
            "invalid timeout \"18446744073709551616\": the value does not fit");
  EXPECT_EQ(parse_duration_value("99999999999999999999m").error(),
            "invalid timeout \"99999999999999999999m\": the value does not fit");
}

}  // namespace
}  // namespace qel::cli
