// A start that finds a stop of its endpoint under way waits for it within a bound: past
// it the start says so and brings nothing up; once the stop is over it starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/adapter/adapter_home.hpp"
#include "store/perch/custody.hpp"

namespace qel::e2e::stop_wait_bound {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StopWaitBound, AStartPastTheStopsWaitStartsNothingAndOneAfterTheStopStarts) {
  AdapterHome h("qel-stopw");
  ASSERT_TRUE(h.t.made());
  auto added = h.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
  ASSERT_EQ(added.code, 0) << added.err;
  ASSERT_EQ(h.qel({"endpoint", "create", "alpha"}).code, 0);
  const fs::path perch = h.t.home / "vunery" / "alpha";

  {
    // This process stands for a stop of alpha that does not end.
    auto stop = store::custody::wait_stop_lock(perch, 10s);
    ASSERT_TRUE(stop) << stop.error().text;
    auto started = h.qel({"endpoint", "start", "alpha"});
    EXPECT_EQ(started.code, 1) << started.err;
    EXPECT_NE(started.err.find("ENDPOINT_STOP_UNDER_WAY:alpha: a stop of this endpoint is still under way after 20 s "
                               "— nothing was started; run it again once the stop has ended"),
              std::string::npos)
        << started.err;
    EXPECT_FALSE(fs::exists(perch / "ready")) << slurp(perch / "info.json");
  }

  auto started = h.qel({"endpoint", "start", "alpha"});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_EQ(started.err.find("ENDPOINT_STOP_UNDER_WAY"), std::string::npos) << started.err;
  EXPECT_TRUE(eventually([&] { return fs::exists(perch / "ready"); }, 120s)) << slurp(perch / "info.json");
}

}  // namespace
}  // namespace qel::e2e::stop_wait_bound
