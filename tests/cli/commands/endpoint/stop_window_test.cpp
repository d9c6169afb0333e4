// A stop stays stopped: stop, shutdown and purge hold the endpoint while its session
// goes. Each verb is paused in the window between its teardown and its stamp-down
// (QEL_TEST_STOP_WINDOW); there the session's processes end, as the broker's teardown
// ends them, and the brain's passes run on the endpoint: the wake pass does not resume
// it, the liveness pass does not take it for a dead harness, a daemon's restart finds
// its resume held, and the advertisement already says it is down. A wake after the stop
// brings nothing back by itself, and a listener that outlives a purge makes nothing of
// its perch again.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "brain/feeds/registry_host.hpp"
#include "brain/livehost/livehost.hpp"
#include "cli/api/api_relay.hpp"
#include "cli/api/session/api_bringup.hpp"
#include "cli/commands/endpoint/cmd_endpoint_purge.hpp"
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/home.hpp"
#include "platform/proc/process.hpp"
#include "store/db/spool.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"
#include "support/env.hpp"
#include "support/reap.hpp"
#include "support/wait.hpp"

namespace qel::cli {
namespace {
namespace stop_window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wire::InstanceStatus;

const std::string kSelf(64, 'a');

// How the session held its record: a listener's (no status: its pid speaks), a
// broker-controllable one stamped online, or one whose harness never bound (status
// "unbound", advertised by that status and not by its rest intent).
enum class Held { Listener, Online, Unbound };

struct Verb {
  const char* name;
  std::function<int(const std::string& id)> run;
  const char* line;  // how its answer begins, before the id
  bool perch_stays;  // purge removes the perch
  const char* unbound_line = nullptr;  // the answer for an unbound record, when another
  bool stops_unbound = true;  // purge stops only a live record
};

class StopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_COLOR", "1", 1);
    for (const char* v : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) env_.unset(v);
    env_.set("QEL_TEST_STOP_WINDOW", hold_.string());
    const auto src = home_.path() / "src" / "h";
    home_.write("src/h/manifest.toml",
                "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                "[session.self]\ncommand = \"sleep 30\"\n[session.resume]\ncommand = \"sleep 30 {session_id}\"\n");
    home_.write("adapters/h/record.toml", "name = \"h\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" +
                                              src.string() + "\"\nregistered_at_ms = 1\nactive = true\n");
    store::SubnetRecord ops;
    ops.name = "ops";
    ops.seed_hex = std::string(40, '1');
    ASSERT_TRUE(store::subnet::save_store({{ops}}));
  }
  void TearDown() override {
    test::kill_and_reap(harness_);
    test::kill_and_reap(listener_);
  }

  static void sleeper(std::optional<platform::ChildProcess>& slot) {
    test::kill_and_reap(slot);
    slot.reset();
    auto c = platform::spawn({.program = "sleep", .args = {"300"}, .null_stdio = true});
    if (c) slot.emplace(std::move(*c));
  }

  // The endpoint as a running session leaves it: its record names the session, its rest
  // intent is active, its ledger has the session to resume, its resume custody is held
  // by the harness, and its ready marker is there. Each case has an endpoint of its own
  // (the wake pass remembers the endpoints it tried).
  void running(const std::string& id, Held held) {
    id_ = id;
    sleeper(harness_);
    sleeper(listener_);
    ASSERT_TRUE(harness_ && listener_);
    std::error_code ec;
    fs::remove_all(dir(), ec);
    const std::string pid = std::to_string(listener_->pid());
    const char* status = held == Held::Online    ? ",\"status\":\"online\",\"controllable\":true"
                         : held == Held::Unbound ? ",\"status\":\"unbound\""
                                                 : "";
    home_.perch(id_, ",\"pid\":" + pid + ",\"session_id\":\"s1\",\"adapter\":\"h\",\"rest_state\":\"active\"" +
                             ",\"pid_role\":\"relay\",\"cwd\":\"" + home_.path().string() + "\"" + status);
    store::SessionEntry e;
    e.ts = "0";
    e.session_id = "s1";
    e.adapter = "h";
    ASSERT_TRUE(store::sessions_log::append(dir(), e));
    ASSERT_TRUE(store::custody::claim_resume_custody(dir(), static_cast<std::uint32_t>(harness_->pid())));
    home_.write("vunery/" + id_ + "/ready", "");
    fs::remove(hold_.string() + ".in", ec);
    fs::remove(hold_.string() + ".go", ec);
  }

  fs::path dir() const { return store::perch::endpoint_dir(id_); }

  // This node's advertised status of the endpoint, as the registry pump would build it now
  // (no broker session hosts it).
  std::optional<InstanceStatus> advertised() const {
    for (const auto& rec : brain::feeds::RegistryHost::open(kSelf)->build_advert(store::perch::vunery_dir(), {}))
      if (auto* u = std::get_if<wire::RegistryUpdate>(&rec.v); u && u->endpoint_id == id_)
        return u->instance.status;
    return std::nullopt;
  }

  // The brain's passes over the endpoints, run now.
  void brain_passes() {
    const auto root = store::perch::vunery_dir();
    const auto adapters = store::perch::adapters_dir();
    brain::livehost::LiveHostWorkers workers;
    brain::livehost::reconcile_liveness(root, {}, nullptr);
    brain::livehost::wake_pass(root, runtime::registry::load_all_adapters(adapters), adapters, workers,
                               client::DaemonConfig{}, brain::livehost::StartReason::Cold);
  }

  cli::testing::TempHome home_;
  test::EnvGuard env_;
  const fs::path hold_ = home_.path() / "stop-window";
  std::optional<platform::ChildProcess> harness_, listener_;
  std::string id_;
};

TEST_F(StopWindow, NoPassOfTheBrainTakesTheEndpointForCrashedWhileItIsBeingStopped) {
  const Verb verbs[] = {
      {"stop", [](const std::string& id) { return cmd_endpoint_stop(id); }, "STOPPED:", true},
      // No broker counts the session as live here, so the suspend finds nothing to do
      // (an unbound record it takes for resting, and suspends); the shutdown records the
      // rest intent itself.
      {"shutdown", [](const std::string& id) { return cmd_endpoint_shutdown(id); }, "NO_EDGE:", true, "SHUTDOWN:"},
      {"purge", [](const std::string& id) { return cmd_endpoint_purge(id, true, true); }, "PURGED:", false, nullptr,
       false},
  };
  for (const auto& verb : verbs) {
    for (Held held : {Held::Listener, Held::Online, Held::Unbound}) {
      if (held == Held::Unbound && !verb.stops_unbound) continue;
      const std::string id = std::string(verb.name) + (held == Held::Listener ? "-listener"
                                                       : held == Held::Online ? "-online"
                                                                              : "-unbound");
      SCOPED_TRACE(id);
      ASSERT_NO_FATAL_FAILURE(running(id, held));
      ASSERT_EQ(advertised(), held == Held::Unbound ? InstanceStatus::Dormant : InstanceStatus::Active);

      ::testing::internal::CaptureStderr();
      int code = -1;
      std::thread command([&] { code = verb.run(id); });
      const bool in_window = test::wait_until([&] { return fs::exists(hold_.string() + ".in"); }, 60s);
      std::optional<InstanceStatus> at_teardown;
      bool custody_held = false;
      if (in_window) {
        // Before the terminal ends, the row already says the endpoint is down.
        at_teardown = advertised();
        // The session's processes end, as the broker's teardown ends them.
        test::kill_and_reap(harness_);
        test::kill_and_reap(listener_);
        brain_passes();
        // What a daemon's restart asks before it resumes an endpoint whose session is gone.
        custody_held = store::custody::check_resume_custody(dir()).first;
      }
      std::ofstream(hold_.string() + ".go") << "";
      command.join();
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(in_window) << err;

      EXPECT_NE(at_teardown, InstanceStatus::Active);
      EXPECT_NE(at_teardown, InstanceStatus::Dormant);
      EXPECT_TRUE(custody_held);
      EXPECT_EQ(err.find("WAKE_RESUME"), std::string::npos) << err;
      EXPECT_EQ(err.find("LIVENESS_RECONCILE_OFFLINE:"), std::string::npos) << err;
      EXPECT_EQ(code, 0) << err;
      const char* line = held == Held::Unbound && verb.unbound_line ? verb.unbound_line : verb.line;
      EXPECT_NE(err.find(line + id), std::string::npos) << err;
      if (!verb.perch_stays) {
        EXPECT_FALSE(fs::exists(dir()));
        continue;
      }
      auto rec = store::info_json::read(dir());
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->status, "offline");
      EXPECT_EQ(rec->rest_state, "suspended");
      EXPECT_FALSE(rec->host_error) << *rec->host_error;
      EXPECT_NE(advertised(), InstanceStatus::Active);
      // The stop's own hold is gone with it; the harness's was of a process now gone.
      EXPECT_FALSE(store::custody::check_resume_custody(dir()).first);
      // And a wake pass after the stop leaves it stopped too.
      ::testing::internal::CaptureStderr();
      brain_passes();
      EXPECT_EQ(::testing::internal::GetCapturedStderr().find(id), std::string::npos);
    }
  }
}

// A session ended on request stays ended: woken right after its stop or shutdown, the
// endpoint's rest intent is active again and the brain's next pass brings nothing back
// by itself. Once a session of it has come online again and died, a wake does have the
// pass resume it (no broker runs here, so the resume fails and says so).
TEST_F(StopWindow, AWakeAfterAStopBringsNothingBackByItself) {
  const Verb verbs[] = {
      {"stop", [](const std::string& id) { return cmd_endpoint_stop(id); }, "STOPPED:", true},
      {"shutdown", [](const std::string& id) { return cmd_endpoint_shutdown(id); }, "NO_EDGE:", true},
  };
  for (const auto& verb : verbs) {
    const std::string id = std::string("woken-after-") + verb.name;
    SCOPED_TRACE(id);
    ASSERT_NO_FATAL_FAILURE(running(id, Held::Online));
    std::ofstream(hold_.string() + ".go") << "";  // no pause in the stop's window

    ::testing::internal::CaptureStderr();
    const int code = verb.run(id);
    test::kill_and_reap(harness_);
    test::kill_and_reap(listener_);
    const int woke = endpoint_rest_verb(id, RestKind::Wake, "WOKE", true);
    brain_passes();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find(verb.line + id), std::string::npos) << err;
    EXPECT_EQ(woke, 0) << err;
    EXPECT_NE(err.find("WOKE:" + id + " (suspended -> active) — its session was ended by a stop, so nothing runs: "
                       "bring it up with `qel go " + id + "` (or `qel endpoint resume " + id + "`)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("WAKE_RESUME"), std::string::npos) << err;
    auto rec = store::info_json::read(dir());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, "offline");
    EXPECT_EQ(rec->rest_state, "active");

    // A session bound again (as `api bind` binds one), then gone without a stop: the
    // liveness pass takes it for the dead harness it is, and a wake has the wake pass
    // resume it.
    api::BringUp up;
    up.id = id;
    up.session_id = "s2";
    up.adapter_spec = "h";
    up.role = api::BindRole::Bind;
    ASSERT_TRUE(api::bring_up_endpoint(up).bound());
    ASSERT_TRUE(store::info_json::set_status(dir(), "online"));
    ::testing::internal::CaptureStderr();
    brain_passes();
    const int woke_again = endpoint_rest_verb(id, RestKind::Wake, "WOKE", true);
    brain_passes();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("LIVENESS_RECONCILE_OFFLINE:" + id), std::string::npos) << err;
    EXPECT_EQ(woke_again, 0) << err;
    EXPECT_NE(err.find("WAKE_RESUME_FAIL:" + id + ":"), std::string::npos) << err;
    // Gone before the next case, whose passes would otherwise try it again.
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
}

// A listener that outlives the purge of its endpoint (no broker hosted it, so the stop
// could not end it) goes on draining its spool by the endpoint's paths: the tree the
// purge removed is not made again.
TEST_F(StopWindow, APurgedPerchIsNotMadeAgainByTheListenerThatOutlivedIt) {
  ASSERT_NO_FATAL_FAILURE(running("outlived", Held::Listener));
  std::ofstream(hold_.string() + ".go") << "";
  ASSERT_TRUE(store::spool::enqueue(dir(), "peer", "waiting"));
  ::testing::internal::CaptureStderr();
  const int code = cmd_endpoint_purge(id_, true, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(err.find("PURGED:outlived"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir()));
  // The listener's next drain, one after its first.
  ::testing::internal::CaptureStdout();
  api::relay_drain_backlog(dir(), id_, api::SpoolMaking::Kept);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(dir()));
}

}  // namespace stop_window_test
}  // namespace
}  // namespace qel::cli
