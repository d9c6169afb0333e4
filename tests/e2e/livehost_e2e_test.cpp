// The live-host reconciler as a running node drives it: at brain start the harness of
// an endpoint that was hosted before the daemon stopped is resumed through the broker,
// a record that claims a harness nobody hosts is taken offline, and one whose harness
// was started since the census was read is left alone.
#include <gtest/gtest.h>

#include <signal.h>

#include "brain/livehost/livehost.hpp"
#include "client/brain_requests.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"
#include "platform/proc/proc.hpp"
#include "store/perch/info_json.hpp"
#include "store/iolog/sessions_log.hpp"

namespace {

using namespace qel::e2e;

class LiveHostE2e : public ExportedHomeTest {
 protected:
  LiveHostE2e() : ExportedHomeTest("qel-livehost") {}

  void put(const std::string& name, bool with_ledger) {
    const auto dir = t_.home / "vunery" / name;
    fs::create_directories(dir);
    auto rec = qel::store::InfoJson::make(name, "2026-01-01T00:00:00Z", 1, "s-" + name, "live_agent");
    rec.status = "online";
    rec.controllable = true;
    rec.adapter = "worker";
    ASSERT_TRUE(qel::store::info_json::write(dir, rec));
    if (!with_ledger) return;
    qel::store::SessionEntry e;
    e.ts = "2026-01-01T00:00:00Z";
    e.session_id = "s-" + name;
    ASSERT_TRUE(qel::store::sessions_log::append(dir, e));
  }

};

TEST_F(LiveHostE2e, TheBrainResumesAHostedHarnessAndOfflinesAnUnhostedOne) {
  harness_adapter(t_, "worker", "exec sleep 1000\n", false);
  std::ofstream(t_.home / "daemon.json") << R"({"relay": "disabled"})";
  put("back", true);
  put("orphan", false);

  ASSERT_NO_FATAL_FAILURE(spawn_daemon());

  ASSERT_TRUE(eventually([&] { return log().find("DAEMON_RESTART_RESUME:back: resuming session s-back under worker") !=
                                      std::string::npos; },
                         60s))
      << log();
  EXPECT_TRUE(eventually([&] { return log().find("DAEMON_RESTART_RESUME_SKIP:orphan: online qel-hosted but no ledger "
                                                 "session to resume") != std::string::npos; },
                         30s))
      << log();
  // The resumed harness is hosted, so its record stays online.
  auto hosted = [&] {
    auto b = qel::client::BrokerClient::cold_start_pump(qel::client::broker_socket_name(), 0, std::chrono::seconds(10), true);
    if (!b) return false;
    auto r = qel::client::list_sessions(*b);
    if (!r) return false;
    for (const auto& s : r->sessions)
      if (s.endpoint == "back") return true;
    return false;
  };
  EXPECT_TRUE(eventually(hosted, 30s)) << log();
  EXPECT_TRUE(eventually([&] { return fs::exists(t_.home / "vunery" / "back" / "resume-custody.json"); }, 30s));

  // Nobody hosts the orphan: the next cycles take it offline.
  EXPECT_TRUE(eventually([&] { return log().find("LIVENESS_RECONCILE_OFFLINE:orphan: no live broker session (dead "
                                                 "harness)") != std::string::npos; },
                         60s))
      << log();
  auto orphan = qel::store::info_json::read(t_.home / "vunery" / "orphan");
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->status, std::optional<std::string>("offline"));
  EXPECT_EQ(orphan->rest_state, std::optional<std::string>("suspended"));
  auto back = qel::store::info_json::read(t_.home / "vunery" / "back");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, std::optional<std::string>("online"));
  EXPECT_EQ(log().find("LIVENESS_RECONCILE_OFFLINE:back"), std::string::npos) << log();
}

// A reconcile pass reads its census, then the records: a harness `endpoint start` brings
// up in between is missing from the census though it runs (the empty census here is one
// read before the broker hosted it). The pass must not take it for a dead one, or the
// running endpoint stays suspended here and on every peer; once the harness has ended
// the same pass does take it offline.
TEST_F(LiveHostE2e, AHarnessStartedAfterTheCensusIsNotTakenForADeadOne) {
  harness_adapter(t_, "worker", "exec sleep 1000\n", false);
  std::ofstream(t_.home / "daemon.json") << R"({"relay": "disabled"})";
  // Only the passes below reconcile, each with the census it is given.
  ASSERT_NO_FATAL_FAILURE(spawn_daemon([](auto& o) { o.env["QEL_LIVEHOST_RECONCILE_DISABLE"] = "1"; }));

  auto qel = [&](std::vector<std::string> args) {
    return run_child(options(std::move(args)), {}, 60s);
  };
  auto created = qel({"endpoint", "create", "beta"});
  ASSERT_EQ(created.code, 0) << created.err;
  auto started = qel({"endpoint", "start", "beta"});
  ASSERT_EQ(started.code, 0) << started.err;
  auto session = hosted_session("beta");
  ASSERT_TRUE(session && session->pid) << started.err;

  const auto root = t_.home / "vunery";
  auto pass = [&] {
    ::testing::internal::CaptureStderr();
    qel::brain::livehost::reconcile_liveness(root, {});
    return ::testing::internal::GetCapturedStderr();
  };
  auto said = pass();
  EXPECT_NE(said.find("LIVENESS_RECONCILE_DEFER:beta: no broker session but a resume is in flight\n"),
            std::string::npos)
      << said;
  auto rec = qel::store::info_json::read(root / "beta");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, std::optional<std::string>("unbound"));
  EXPECT_NE(rec->rest_state, std::optional<std::string>("suspended"));

  ASSERT_EQ(::kill(static_cast<pid_t>(*session->pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !hosted_session("beta") && !qel::platform::proc::can_open(*session->pid); },
                         30s));
  said = pass();
  EXPECT_NE(said.find("LIVENESS_RECONCILE_OFFLINE:beta: no live broker session (dead harness)\n"), std::string::npos)
      << said;
  rec = qel::store::info_json::read(root / "beta");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, std::optional<std::string>("offline"));
  EXPECT_EQ(rec->rest_state, std::optional<std::string>("suspended"));
}

}  // namespace
