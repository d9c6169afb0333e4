// A bound endpoint as a user stops and starts things around it: its session comes
// back after the daemon is stopped by force and started again, the refused stop says
// which sessions will come back and which will not, a start brings back the startup
// defaults it was answered with, and a stop with a damaged record still ends the
// session the daemon hosts. A started fork is hosted like its source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "e2e/adapter/adapter_home.hpp"
#include "support/regex.hpp"

namespace {

namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

std::string string_field(const std::string& json, const std::string& name) {
  if (auto m = qel::test::first_capture(json, "\"" + name + "\":\"([^\"]*)\"")) return *m;
  return {};
}

class SessionsBack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.t.made());
    auto added = h_.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
    ASSERT_EQ(added.code, 0) << added.err;
    ASSERT_EQ(h_.qel({"endpoint", "create", "alpha"}).code, 0);
    auto started = h_.qel({"endpoint", "start", "alpha"});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return bound(); })) << info();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << h_.t.daemon_log_tail();
    (void)h_.qel({"node", "stop", "--force"});
  }
  fs::path record(const std::string& id = "alpha") const { return h_.t.home / "vunery" / id / "info.json"; }
  std::string info(const std::string& id = "alpha") const { return slurp(record(id)); }
  bool bound(const std::string& id = "alpha") const {
    return string_field(info(id), "session_id").rfind("standin-", 0) == 0 && fs::exists(h_.t.home / "vunery" / id / "ready");
  }
  // A forced stop (the ready markers of `ids` gone with it) and a start; then the refused
  // stop once every one of `back` is bound again: a stop while nothing is hosted yet
  // would go through.
  Ran restart_until_hosting(const std::vector<std::string>& ids, const std::vector<std::string>& back) const {
    Ran said;
    [&] {
      ASSERT_NO_FATAL_FAILURE(h_.force_stop());
      for (const auto& id : ids) fs::remove(h_.t.home / "vunery" / id / "ready");
      ASSERT_EQ(h_.qel({"node", "start"}).code, 0);
    }();
    if (::testing::Test::HasFatalFailure()) return said;
    const std::string hosting = "hosting " + std::to_string(back.size()) + " live session(s)";
    EXPECT_TRUE(eventually([&] {
      for (const auto& id : back)
        if (!bound(id)) return false;
      said = h_.qel({"node", "stop"});
      return said.err.find(hosting) != std::string::npos;
    }, std::chrono::seconds(60))) << said.err << info(back.back());
    return said;
  }
  // The daemon's own list of what it hosts, as `node stop` reads it.
  bool hosts_a_session() {
    auto refused = h_.qel({"node", "stop"});
    stop_said_ += "[exit " + std::to_string(refused.code) + "] " + refused.err;
    return refused.code == 3 && refused.err.find(" alpha") != std::string::npos;
  }
  std::string stop_said_;  // what each `node stop` of hosts_a_session answered

  qel::e2e::AdapterHome h_{"qel-back"};
};

TEST_F(SessionsBack, AForcedStopAndAStartBringTheSessionBack) {
  const auto session = string_field(info(), "session_id");
  ASSERT_NO_FATAL_FAILURE(h_.force_stop());
  fs::remove(h_.t.home / "vunery/alpha/ready");
  ASSERT_EQ(h_.qel({"node", "start"}).code, 0);
  // The same session, resumed by the daemon from where the adapter was registered.
  EXPECT_TRUE(eventually([&] { return bound() && hosts_a_session(); }, std::chrono::seconds(60)))
      << info() << slurp(h_.t.home / "vunery/alpha/session-end.json") << "\nnode stop said: " << stop_said_;
  EXPECT_EQ(string_field(info(), "session_id"), session);
  EXPECT_EQ(info().find("host_error"), std::string::npos) << info();
}

// alpha is awake and comes back by itself; beta is suspended and does not; gamma is
// suspended too, but its startup default brings it up at every start. The refusal says
// so, and the start that follows the forced stop bears it out.
TEST_F(SessionsBack, TheStopRefusalNamesWhatComesBack) {
  for (const std::string id : {"beta", "gamma"}) {
    ASSERT_EQ(h_.qel({"endpoint", "create", id}).code, 0);
    ASSERT_EQ(h_.qel({"endpoint", "start", id}).code, 0);
    ASSERT_TRUE(eventually([&] { return bound(id); })) << info(id);
    ASSERT_EQ(h_.qel({"endpoint", "suspend", id}).code, 0);
  }
  ASSERT_EQ(h_.qel({"endpoint", "auto-start", "gamma"}).code, 0);

  auto refused = h_.qel({"node", "stop"});
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.err,
            "DAEMON_STOP_REFUSED: the daemon is hosting 3 live session(s) that stopping would kill: alpha, beta, "
            "gamma. Re-run with `qel node stop --force` to stop anyway — alpha, gamma come back on the next `qel node "
            "start`, beta does not (start beta again with `qel endpoint start <name>`) — or leave the daemon running.\n");

  auto back = restart_until_hosting({"alpha", "beta", "gamma"}, {"alpha", "gamma"});
  EXPECT_NE(back.err.find("would kill: alpha, gamma."), std::string::npos) << back.err;
  EXPECT_FALSE(bound("beta")) << info("beta");
}

// A fork started on the harness is hosted like its source: listed as such, promised a
// return by the refused stop, and brought back with it after a forced stop.
TEST_F(SessionsBack, AStartedForkComesBackWithItsSource) {
  ASSERT_NO_FATAL_FAILURE(h_.hold_subnet("lab"));
  auto forked = h_.qel({"endpoint", "fork", "alpha", "alpha-review"});
  ASSERT_EQ(forked.code, 0) << forked.err;
  EXPECT_EQ(string_field(info("alpha-review"), "state"), "live_agent") << info("alpha-review");
  auto started = h_.qel({"endpoint", "start", "alpha-review"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return bound("alpha-review"); })) << info("alpha-review");
  EXPECT_EQ(string_field(info("alpha-review"), "state"), "live_agent") << info("alpha-review");

  auto refused = h_.qel({"node", "stop"});
  EXPECT_EQ(refused.code, 3);
  EXPECT_NE(refused.err.find("would kill: alpha, alpha-review. Re-run with `qel node stop --force` to stop anyway — "
                             "they come back on the next `qel node start`"),
            std::string::npos)
      << refused.err;

  auto back = restart_until_hosting({"alpha", "alpha-review"}, {"alpha", "alpha-review"});
  EXPECT_NE(back.err.find("would kill: alpha, alpha-review."), std::string::npos) << back.err;
  auto listed = h_.qel({"endpoint", "list"});
  EXPECT_TRUE(qel::test::first_capture(listed.out + listed.err, "(alpha-review) +\\S+ +live_agent +ONLINE"))
      << listed.out << listed.err;
}

// What comes back is decided as the start is answered, from the startup defaults as
// they stood then: the replay is held back (QEL_TEST_AUTOSTART_WINDOW) while the
// default is cleared, and alpha comes back all the same; the next start would not
// bring it.
TEST_F(SessionsBack, AStartBringsBackTheDefaultsItWasAnsweredWith) {
  ASSERT_EQ(h_.qel({"endpoint", "auto-start", "alpha"}).code, 0);
  // Suspended, only its startup default brings it back.
  ASSERT_EQ(h_.qel({"endpoint", "suspend", "alpha"}).code, 0);
  ASSERT_NO_FATAL_FAILURE(h_.force_stop());
  fs::remove(h_.t.home / "vunery/alpha/ready");
  const std::string hold = (h_.t.root / "autostart-window").string();
  auto started = h_.qel({"node", "start"}, std::nullopt, {{"QEL_TEST_AUTOSTART_WINDOW", hold}});
  ASSERT_EQ(started.code, 0) << started.err;
  const bool held = eventually([&] { return fs::exists(hold + ".in"); });
  auto off = h_.qel({"endpoint", "auto-start", "alpha", "--off"});
  std::ofstream(hold + ".go") << "";
  ASSERT_TRUE(held);
  EXPECT_EQ(off.err, "ENDPOINT_AUTOSTART_CLEARED:alpha\n");
  const auto log = [&] { return slurp(h_.t.home / "logs/daemon.stderr.log"); };
  EXPECT_TRUE(eventually([&] { return bound() && log().find("ENDPOINT_AUTOSTART:alpha ") != std::string::npos; },
                         std::chrono::seconds(60)))
      << info() << log();
}

// A session its startup default brings back after a forced stop is a fresh one and
// awake, whatever rest state the endpoint was left in, and the log says it was started:
// no pass of the brain resumes it as well, and no line names an internal id. A perch
// the wake pass speaks of on every pass (offline, awake, no ledger) counts the passes.
TEST_F(SessionsBack, AnAutoStartedSessionIsAwakeAndOnlyStarted) {
  ASSERT_EQ(h_.qel({"endpoint", "auto-start", "alpha"}).code, 0);
  const auto log = [&] { return slurp(h_.t.home / "logs/daemon.stderr.log"); };
  for (const std::string left : {"active", "dormant"}) {
    SCOPED_TRACE(left);
    const auto before = string_field(info(), "session_id");
    ASSERT_NO_FATAL_FAILURE(h_.force_stop());
    fs::remove(h_.t.home / "vunery/alpha/ready");
    auto rec = info();
    const std::string active = "\"rest_state\":\"active\"";
    ASSERT_NE(rec.find(active), std::string::npos) << rec;
    if (left == "dormant") rec.replace(rec.find(active), active.size(), "\"rest_state\":\"dormant\",\"dormant_since_ms\":1");
    std::ofstream(record(), std::ios::trunc) << rec;
    fs::create_directories(h_.t.home / "vunery/canary");
    std::ofstream(h_.t.home / "vunery/canary/info.json", std::ios::trunc)
        << R"({"id":"canary","started":"0","pid":0,"session_id":"","state":"live_agent","status":"offline",)"
           R"("rest_state":"active"})";
    const auto from = log().size();
    ASSERT_EQ(h_.qel({"node", "start"}).code, 0);
    ASSERT_TRUE(eventually([&] { return bound() && string_field(info(), "session_id") != before; },
                           std::chrono::seconds(60)))
        << info() << log().substr(from);
    // Two wake passes begun after the session came up.
    const std::string pass = "WAKE_RESUME_SKIP:canary:";
    std::size_t first = std::string::npos;
    const auto up = log().size();
    ASSERT_TRUE(eventually([&] { return (first = log().find(pass, up)) != std::string::npos; }, std::chrono::seconds(90)) &&
                eventually([&] { return log().find(pass, first + pass.size()) != std::string::npos; },
                           std::chrono::seconds(90)))
        << log().substr(from);
    const auto said = log().substr(from);
    EXPECT_NE(said.find("ENDPOINT_AUTOSTART:alpha adapter=standin session="), std::string::npos) << said;
    EXPECT_EQ(said.find("WAKE_RESUME:alpha"), std::string::npos) << said;
    EXPECT_EQ(said.find("SPAWN_DEDUP:alpha"), std::string::npos) << said;
    EXPECT_EQ(said.find("[REQ-SPAWN"), std::string::npos) << said;
    EXPECT_EQ(string_field(info(), "rest_state"), "active") << info();
    EXPECT_EQ(info().find("dormant_since_ms"), std::string::npos) << info();
  }
}

TEST_F(SessionsBack, AStopWithADamagedRecordEndsTheHostedSession) {
  ASSERT_TRUE(hosts_a_session());
  std::ofstream(record(), std::ios::trunc) << "{\"id\":\"alpha\",";
  auto stopped = h_.qel({"endpoint", "stop", "alpha"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_TRUE(eventually([&] { return !hosts_a_session(); })) << stopped.err;
}

}  // namespace
