// Refusals and verdicts a new user meets on one node, run as real processes on a
// temporary home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/e2e_home.hpp"

namespace qel::e2e {
namespace {

class NewUserFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), session_vars());
  }
  void TearDown() override { t_.sweep(); }

  Ran qel(std::vector<std::string> args) {
    return run_child(qel_options(std::move(args), {{"NO_COLOR", "1"}}), Streams{std::nullopt, true, true}, 60s);
  }

  // A stopped endpoint record, as `endpoint create` leaves one.
  void stopped_endpoint(const std::string& id) {
    fs::create_directories(t_.home / "vunery" / id);
    std::ofstream(t_.home / "vunery" / id / "info.json")
        << R"({"id":")" << id << R"(","started":"0","pid":0,"session_id":"","state":"live_agent","status":"offline"})";
  }

  TempHome t_{"qel-w203"};
};

// After `node stop` with no daemon, the operator stop holds automatic starts off:
// starting an endpoint says so and names the way out, and starts nothing.
TEST_F(NewUserFaults, StartUnderOperatorStopSaysWhatHoldsItAndStartsNothing) {
  harness_adapter(t_, "h", "sleep 30\n", false);
  stopped_endpoint("scout");
  auto stop = qel({"node", "stop"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  ASSERT_TRUE(fs::exists(t_.home / "daemon-stop.inhibit"));

  auto start = qel({"endpoint", "start", "scout", "--adapter", "h"});
  EXPECT_EQ(start.code, 1) << start.err;
  EXPECT_NE(start.err.find("ENDPOINT_RUN_DAEMON_FAIL:scout: no daemon is running and an operator stop"),
            std::string::npos)
      << start.err;
  EXPECT_NE(start.err.find("qel node start"), std::string::npos) << start.err;
  EXPECT_EQ(start.err.find("os error"), std::string::npos) << start.err;
  EXPECT_EQ(start.err.find("ENDPOINT_RUN_STARTED"), std::string::npos) << start.err;
  EXPECT_TRUE(fs::exists(t_.home / "daemon-stop.inhibit"));
  EXPECT_TRUE(t_.processes().empty());
}

}  // namespace
}  // namespace qel::e2e
