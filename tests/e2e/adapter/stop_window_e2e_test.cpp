// A stop stays stopped, with a real daemon and the stand-in harness: stop, shutdown
// and purge are each held in the window between their teardown and their stamp-down
// (QEL_TEST_STOP_WINDOW) until the brain's wake pass has run twice over the endpoints,
// and the endpoint does not come back by itself. A perch whose rest intent is active
// and that has no session to resume says so on every pass: that is how the test
// counts the passes. Every process that carries the test's state home is killed in
// TearDown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/adapter/adapter_home.hpp"
#include "store/db/registry.hpp"
#include "support/regex.hpp"

namespace {
namespace stop_window_e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using qel::e2e::eventually;
using qel::e2e::record_field;
using qel::e2e::Ran;
using qel::e2e::slurp;

// What the wake pass says of the counting perch on every pass.
const std::string kPass = "WAKE_RESUME_SKIP:canary:";

class StopWindowE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.t.made());
    fs::create_directories(h_.t.root / "held");
    auto added = h_.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
    ASSERT_EQ(added.code, 0) << added.err;
  }

  Ran qel(const std::vector<std::string>& args) const { return h_.qel(args); }
  std::string info() const { return slurp(h_.t.home / "vunery/alpha/info.json"); }
  std::string log() const { return slurp(h_.t.home / "logs/daemon.stderr.log"); }
  bool bound(const std::string& session, const std::string& not_pid = "") const {
    auto rec = info();
    return record_field(rec, "session_id") == session && record_field(rec, "pid_role") == "relay" &&
           record_field(rec, "pid") != not_pid && fs::exists(h_.t.home / "vunery/alpha/ready");
  }

  // alpha created, started and bound, with the session it runs.
  void start_alpha(std::string& session) const {
    ASSERT_EQ(qel({"endpoint", "create", "alpha"}).code, 0);
    auto started = qel({"endpoint", "start", "alpha"});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return record_field(info(), "session_id").rfind("standin-", 0) == 0; })) << info();
    session = record_field(info(), "session_id");
    ASSERT_TRUE(eventually([&] { return bound(session); })) << info();
  }

  // The counting perch: offline, rest intent active, no ledger.
  void canary() const {
    fs::create_directories(h_.t.home / "vunery/canary");
    std::ofstream(h_.t.home / "vunery/canary/info.json")
        << R"({"id":"canary","started":"0","pid":0,"session_id":"","state":"live_agent","status":"offline",)"
           R"("rest_state":"active"})";
  }

  // `args` run with the stop's window held open until the brain has passed over the
  // endpoints twice; the run, and whether the window was reached and the passes seen.
  struct Held {
    Ran ran;
    bool reached = false;
    bool passed = false;
  };
  Held held_run(const std::vector<std::string>& args) {
    const fs::path hold = h_.t.root / "held" / "window";
    std::error_code ec;
    fs::remove(hold.string() + ".in", ec);
    fs::remove(hold.string() + ".go", ec);
    Held h;
    std::thread command([&] { h.ran = h_.qel(args, std::nullopt, {{"QEL_TEST_STOP_WINDOW", hold.string()}}); });
    h.reached = eventually([&] { return fs::exists(hold.string() + ".in"); }, 60s);
    if (h.reached) {
      // Two passes begun after the window opened: the second went over alpha inside it.
      std::size_t first = std::string::npos;
      const auto opened = log().size();
      h.passed = eventually([&] { return (first = log().find(kPass, opened)) != std::string::npos; }, 90s, 100ms) &&
                 eventually([&] { return log().find(kPass, first + kPass.size()) != std::string::npos; }, 90s, 100ms);
    }
    std::ofstream(hold.string() + ".go") << "";
    command.join();
    return h;
  }

  qel::e2e::AdapterHome h_{"qel-sw"};
};

TEST_F(StopWindowE2e, TheWakePassInsideTheStopsWindowLeavesTheEndpointStopped) {
  std::string session;
  ASSERT_NO_FATAL_FAILURE(start_alpha(session));
  canary();

  struct Case {
    std::vector<std::string> args;
    std::string line;  // the verb's whole answer
    bool perch_stays;
  };
  const Case cases[] = {
      {{"endpoint", "stop", "alpha"}, "STOPPED:alpha (address unregistered)\n", true},
      {{"endpoint", "shutdown", "alpha"}, "SHUTDOWN:alpha (active -> suspended)\n", true},
      {{"endpoint", "purge", "alpha", "--force", "--yes"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(1));
    // A resumed session keeps the rest intent its record had; the wake pass resumes
    // only an endpoint whose intent is active.
    if (record_field(info(), "rest_state") != "active") {
      ASSERT_EQ(qel({"endpoint", "wake", "alpha"}).code, 0) << info();
    }
    ASSERT_EQ(record_field(info(), "rest_state"), "active") << info();
    const std::string old_pid = record_field(info(), "pid");
    auto h = held_run(c.args);
    ASSERT_TRUE(h.reached) << h.ran.err << log();
    EXPECT_TRUE(h.passed) << log();
    EXPECT_EQ(h.ran.code, 0) << h.ran.err;
    if (!c.line.empty()) {
      EXPECT_EQ(h.ran.err, c.line);
    } else {
      EXPECT_NE(h.ran.err.find("PURGED:alpha\n"), std::string::npos) << h.ran.err;
    }
    // Nothing resumed it behind the verb's back.
    EXPECT_EQ(log().find("WAKE_RESUME:alpha"), std::string::npos) << log();
    EXPECT_EQ(log().find("LIVENESS_RECONCILE_OFFLINE:alpha"), std::string::npos) << log();
    if (!c.perch_stays) {
      EXPECT_FALSE(fs::exists(h_.t.home / "vunery/alpha"));
      break;
    }
    EXPECT_EQ(record_field(info(), "status"), "offline") << info();
    EXPECT_EQ(record_field(info(), "rest_state"), "suspended") << info();
    // Resume finds it stopped and brings the recorded session back.
    auto resumed = qel({"endpoint", "resume", "alpha"});
    ASSERT_EQ(resumed.code, 0) << resumed.err;
    EXPECT_TRUE(qel::test::contains_match(
        resumed.err, "^ENDPOINT_RUN:alpha adapter=standin session=" + session +
                         " pid=[0-9]+\nENDPOINT_RUN_STARTED:alpha \\(attach with qel rc alpha\\)\n$"))
        << resumed.err;
    ASSERT_TRUE(eventually([&] { return bound(session, old_pid); })) << info();
  }
}

// A start, resume or go that meets a stop in its window waits for the stop and, when
// the window outlasts its wait, is refused with nothing started; the stop then stamps
// down the session it ended. A launch still waiting when the window closes starts once
// the stop has ended, and no view calls it down.
TEST_F(StopWindowE2e, ALaunchInsideTheStopsWindowWaitsForItAndTheStopEndsOnlyItsOwnSession) {
  std::string session;
  ASSERT_NO_FATAL_FAILURE(start_alpha(session));

  const fs::path hold = h_.t.root / "held" / "launch";
  // The stop, held in its window while `inside` runs.
  auto held_stop = [&](const std::function<void()>& inside) {
    std::error_code ec;
    fs::remove(hold.string() + ".in", ec);
    fs::remove(hold.string() + ".go", ec);
    Ran stop;
    std::thread command([&] {
      stop = h_.qel({"endpoint", "stop", "alpha"}, std::nullopt, {{"QEL_TEST_STOP_WINDOW", hold.string()}},
                    h_.t.root / "held" / "stop");
    });
    const bool reached = eventually([&] { return fs::exists(hold.string() + ".in"); }, 60s);
    if (reached) inside();
    std::ofstream(hold.string() + ".go") << "";
    command.join();
    EXPECT_TRUE(reached) << stop.err;
    return stop;
  };

  const std::vector<std::vector<std::string>> launches = {
      {"endpoint", "resume", "alpha"}, {"endpoint", "start", "alpha"}, {"go", "alpha"}};
  std::vector<Ran> refused(launches.size());
  auto stop = held_stop([&] {
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < launches.size(); ++i)
      running.emplace_back(
          [&, i] { refused[i] = h_.qel(launches[i], std::nullopt, {}, h_.t.root / "held" / std::to_string(i)); });
    for (auto& t : running) t.join();
  });
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.err, "STOPPED:alpha (address unregistered)\n");
  for (std::size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE(launches[i].at(launches[i].size() - 2));
    EXPECT_EQ(refused[i].code, 1) << refused[i].err;
    EXPECT_NE(refused[i].err.find("ENDPOINT_STOP_UNDER_WAY:alpha: a stop of this endpoint is still under way after "),
              std::string::npos)
        << refused[i].err;
    EXPECT_EQ(refused[i].err.find("ENDPOINT_RUN:"), std::string::npos) << refused[i].err;
  }
  EXPECT_EQ(record_field(info(), "status"), "offline") << info();
  EXPECT_EQ(record_field(info(), "rest_state"), "suspended") << info();

  auto resumed = qel({"endpoint", "resume", "alpha"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  ASSERT_TRUE(eventually([&] { return bound(session); })) << info();
  const std::string old_pid = record_field(info(), "pid");

  Ran waiting;
  std::thread resume;
  stop = held_stop([&] {
    resume = std::thread(
        [&] { waiting = h_.qel({"endpoint", "resume", "alpha"}, std::nullopt, {}, h_.t.root / "held" / "waiting"); });
  });
  resume.join();
  EXPECT_EQ(stop.err, "STOPPED:alpha (address unregistered)\n");
  ASSERT_EQ(waiting.code, 0) << waiting.err;
  EXPECT_NE(waiting.err.find("ENDPOINT_RUN_STARTED:alpha"), std::string::npos) << waiting.err;
  ASSERT_TRUE(eventually([&] { return bound(session, old_pid); })) << info();
  EXPECT_EQ(record_field(info(), "rest_state"), "active") << info();
  auto listed = qel({"endpoint", "list"});
  EXPECT_NE(listed.out.find("ONLINE"), std::string::npos) << listed.out << listed.err;
}

// A stop killed inside its window leaves neither its custody nor the ended session's
// registry row past the brain's next pass, and the endpoint resumes as after a stop.
TEST_F(StopWindowE2e, AStopKilledInItsWindowLeavesNothingBehindItPastTheNextPass) {
  std::string session;
  ASSERT_NO_FATAL_FAILURE(start_alpha(session));
  const std::string old_pid = record_field(info(), "pid");

  const fs::path hold = h_.t.root / "held" / "killed";
  const fs::path custody = h_.t.home / "vunery/alpha/resume-custody.json";
  Ran stop;
  std::thread command(
      [&] { stop = h_.qel({"endpoint", "stop", "alpha"}, std::nullopt, {{"QEL_TEST_STOP_WINDOW", hold.string()}}); });
  const bool reached = eventually([&] { return fs::exists(hold.string() + ".in"); }, 60s);
  // The stop holds the custody in its window, under its own pid.
  const std::string stop_pid = record_field(slurp(custody), "pid");
  if (reached && !stop_pid.empty()) ::kill(static_cast<pid_t>(std::stol(stop_pid)), SIGKILL);
  std::ofstream(hold.string() + ".go") << "";
  command.join();
  ASSERT_TRUE(reached) << stop.err;
  ASSERT_FALSE(stop_pid.empty()) << slurp(custody);

  const fs::path vunery = h_.t.home / "vunery";
  EXPECT_TRUE(eventually(
      [&] {
        return !fs::exists(custody) && !qel::store::registry::lookup_address("alpha", vunery) &&
               record_field(info(), "status") == "offline";
      },
      90s, 100ms))
      << info() << slurp(custody) << log();
  EXPECT_EQ(record_field(info(), "rest_state"), "suspended") << info();

  auto resumed = qel({"endpoint", "resume", "alpha"});
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_TRUE(eventually([&] { return bound(session, old_pid); })) << info();
}

}  // namespace stop_window_e2e
}  // namespace
