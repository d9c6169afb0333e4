// The wake pass: one pulse worker per online live agent whose adapter has a psyche,
// stopped when the agent goes; offline agents whose rest intent is active are woken
// from their last session or told why not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "brain/livehost/livehost.hpp"
#include "platform/clock.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
namespace ij = qel::store::info_json;
namespace perch = qel::store::perch;
using qel::store::InfoJson;
using namespace qel::brain::livehost;
using namespace std::chrono_literals;

// Creates the parent directories first, so a test can name a file deep in a tree that isn't there
// yet.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Holds one registered adapter with a psyche and a worker map that lasts from pass to pass, so a
// test can change records in between and see which workers come and go.
class WakePass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    root_ = perch::vunery_dir();
    adapters_ = perch::adapters_dir();
    const auto src = home_.path() / "psy-src";
    write(src / "psyche.sh", "echo '<EVENT type=\"reply\">hi</EVENT>'\n");
    write(src / "echo.sh", "echo summary\n");
    write(src / "manifest.toml", R"([adapter]
name = "psy"
kind = "harness"
version = "0.1.0"
min_qel_core_version = "0.69.0"

[session]
commune_dir = "drops"

[session.self]
command = "sh {adapter_dir}/psyche.sh"

[session.psyche_init]
command = "sh {adapter_dir}/psyche.sh"

[session.echo_commune]
command = "sh {adapter_dir}/echo.sh {id}"
)");
    // In pointer mode the adapters directory holds only this record; the manifest and the scripts
    // stay in psy-src, where source_dir leads.
    write(adapters_ / "psy" / "record.toml", "name = \"psy\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" +
                                                 src.string() + "\"\nregistered_at_ms = 1\nactive = true\n");
    settings_.protection_window_ms = 0;
  }
  void TearDown() override {
    // Stop every worker before the home goes.
    std::lock_guard g(workers_.mu);
    for (auto& [name, w] : workers_.map) {
      // The stop flag comes before the join, since a pulse runs until it is told to stop and the
      // join would otherwise not return.
      w.stop->store(true);
      if (w.thread.joinable()) w.thread.join();
    }
    workers_.map.clear();
  }

  // The defaults meet every condition for a pulse: online, a live agent, and an adapter with a
  // psyche. The edit runs last, so a case can take one of them away.
  fs::path put(const std::string& name, const std::function<void(InfoJson&)>& edit) {
    auto dir = perch::endpoint_dir_in(root_, name);
    fs::create_directories(dir);
    auto rec = InfoJson::make(name, "0", 1, "sid-" + name, "live_agent");
    rec.cwd = home_.path().string();
    rec.status = "online";
    rec.adapter = "psy";
    edit(rec);
    EXPECT_TRUE(ij::write(dir, rec));
    return dir;
  }
  std::string pass() {
    ::testing::internal::CaptureStderr();
    // The adapters are loaded from disk anew for each pass, so one registered between two passes
    // is known to the second.
    wake_pass(root_, qel::runtime::registry::load_all_adapters(adapters_), adapters_, workers_, settings_,
              StartReason::Cold);
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> running() {
    std::lock_guard g(workers_.mu);
    std::vector<std::string> out;
    for (auto& [name, w] : workers_.map) out.push_back(name);
    return out;
  }

  qel::test::TempHome home_;
  fs::path root_, adapters_;
  qel::client::DaemonConfig settings_;
  // Declared after home_ and so destroyed before it: the workers' files outlast the map.
  LiveHostWorkers workers_;
};

TEST_F(WakePass, AnOnlinePsycheAgentGetsOnePulseUntilItGoesOffline) {
  const auto alpha = put("alpha", [](InfoJson&) {});
  // This one fails by its state and "plain" by its missing adapter, so neither may get a worker.
  put("shell", [](InfoJson& r) { r.state = "shell"; });
  put("plain", [](InfoJson& r) { r.adapter.reset(); });
  // A name in the map doesn't show that the thread works. This file does: it vanishes only when
  // the pulse takes it.
  std::ofstream(perch::echo_edge_path("alpha")) << "";
  (void)pass();
  EXPECT_EQ(running(), std::vector<std::string>{"alpha"});
  // The pulse runs: it takes the echo edge.
  EXPECT_TRUE(qel::test::wait_until([&] { return !fs::exists(perch::echo_edge_path("alpha")); }, 30s));
  (void)pass();
  EXPECT_EQ(running(), std::vector<std::string>{"alpha"});

  auto rec = *ij::read(alpha);
  rec.status = "offline";
  // The locked write is used because the pulse is still running and may be writing in the same
  // directory.
  ASSERT_TRUE(ij::write_locked(alpha, rec));
  (void)pass();
  EXPECT_TRUE(running().empty());
}

TEST_F(WakePass, TheWorkersEndWithTheirMap) {
  put("alpha", [](InfoJson&) {});
  put("beta", [](InfoJson&) {});
  std::vector<std::shared_ptr<std::atomic<bool>>> finished;
  {
    // A map of its own, not the fixture's, so that its end falls inside the test, before TearDown
    // could stop anything.
    LiveHostWorkers workers;
    ::testing::internal::CaptureStderr();
    wake_pass(root_, qel::runtime::registry::load_all_adapters(adapters_), adapters_, workers, settings_,
              StartReason::Cold);
    (void)::testing::internal::GetCapturedStderr();
    // Declared after workers, the guard lets go of the mutex before the map that holds it is
    // destroyed.
    std::lock_guard g(workers.mu);
    // Copies of the shared pointers keep the flags readable once the map is gone.
    for (auto& [name, w] : workers.map) finished.push_back(w.finished);
  }
  // Without this count an empty list would let the loop below pass with nothing checked.
  ASSERT_EQ(finished.size(), 2u);
  // A pulse runs until it is stopped: only the map's end stopped these.
  for (const auto& f : finished) EXPECT_TRUE(f->load());
}

TEST_F(WakePass, AWorkerWhoseEndpointWasDeletedGoes) {
  const auto alpha = put("alpha", [](InfoJson&) {});
  (void)pass();
  ASSERT_EQ(running(), std::vector<std::string>{"alpha"});
  // The running pulse may still be writing into the directory while it goes (its lock
  // file or a record on its way in keeps the directory there): gone is the directory gone,
  // as the pass looks at it. Once it is, nothing makes it again.
  ASSERT_TRUE(qel::test::wait_until([&] {
    // With an error code, remove_all doesn't throw when the pulse puts a file back during the
    // removal; the next round just tries again.
    std::error_code ec;
    fs::remove_all(alpha, ec);
    return !fs::exists(alpha);
  }, 20s));
  (void)pass();
  EXPECT_TRUE(running().empty());
}

TEST_F(WakePass, AnUnregisteredAdapterIsReportedUntilItIsRegistered) {
  const auto dir = put("alpha", [](InfoJson& r) { r.adapter = "ghost:fast"; });
  // The refusal goes to the record's host_error and not to standard error.
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(ij::read(dir)->host_error,
            "adapter 'ghost:fast' is not a registered/active adapter on this node — register it (qel adapter add)");
  EXPECT_TRUE(running().empty());
  // Registered under that name (the profile is looked up under the name alone).
  write(adapters_ / "ghost" / "record.toml",
        "name = \"ghost\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" + (home_.path() / "psy-src").string() +
            "\"\nregistered_at_ms = 1\nactive = true\n");
  // An empty profile file is enough for "ghost:fast" to be accepted: "ghost" finds the adapter,
  // "fast" this file.
  write(adapters_ / "ghost" / "profiles" / "fast.toml", "");
  (void)pass();
  // The pass that can host the agent also clears the old error, so the record doesn't go on
  // reporting a cured fault.
  EXPECT_EQ(ij::read(dir)->host_error, std::nullopt);
  EXPECT_EQ(running(), std::vector<std::string>{"alpha"});
}

TEST_F(WakePass, AnOfflineAgentWithActiveRestIntentIsWokenOrToldWhyNot) {
  auto offline = [](InfoJson& r) {
    r.status = "offline";
    r.rest_state = "active";
  };
  const auto bare = put("bare", offline);
  // It has a ledger row, unlike "bare", but neither the row nor the record names an adapter. That
  // is skipped with the same text as having no row at all.
  const auto no_adapter = put("no-adapter", [&](InfoJson& r) {
    offline(r);
    r.adapter.reset();
  });
  qel::store::SessionEntry e;
  e.ts = "0";
  e.session_id = "s-1";
  ASSERT_TRUE(qel::store::sessions_log::append(no_adapter, e));
  const auto ghost = put("ghost", offline);
  // The entry is reused, so the rows from here on name "ghost". The endpoint's own record still
  // says "psy", which is registered: the refusal shows that the session's adapter is the one that
  // counts.
  e.adapter = "ghost";
  ASSERT_TRUE(qel::store::sessions_log::append(ghost, e));
  // Its row would be refused just like the one of "ghost"; the custody claim alone keeps the pass
  // silent about it.
  const auto flight = put("flight", offline);
  ASSERT_TRUE(qel::store::sessions_log::append(flight, e));
  ASSERT_TRUE(qel::store::custody::claim_resume_custody(flight, static_cast<std::uint32_t>(::getpid())));
  put("sleeping", [](InfoJson& r) {
    r.status = "offline";
    r.rest_state = "suspended";
  });
  // Offline with no rest intent set is no wish to be woken, so this one stays as quiet as
  // "sleeping".
  put("unset", [](InfoJson& r) { r.status = "offline"; });

  auto err = pass();
  const std::string skip = ": rest intent Active but no prior session to resume (no ledger row) — left as-is\n";
  const std::string ghost_text =
      "recorded session adapter 'ghost' is not a registered/active adapter on this node — register it (qel adapter add)";
  EXPECT_EQ(err, "WAKE_RESUME_SKIP:bare" + skip + "WAKE_RESUME_REFUSED:ghost: " + ghost_text + "\n" +
                     "WAKE_RESUME_SKIP:no-adapter" + skip);
  EXPECT_EQ(ij::read(ghost)->host_error, ghost_text);
  // A skip is only logged; a refusal is also written to the record.
  EXPECT_EQ(ij::read(bare)->host_error, std::nullopt);
  EXPECT_TRUE(running().empty());
}

TEST_F(WakePass, WorkersOfEveryKindOfParentAreReapedWhenIdleOrOrphaned) {
  put("gone-boss", [](InfoJson& r) {
    r.state = "shell";
    r.status = "offline";
  });
  put("live-boss", [](InfoJson& r) { r.state = "shell"; });
  // The start time is now, in whole seconds (5999 ms becomes "5"), so these workers are fresh. The
  // ready file is what tells a ready worker from an idle one.
  auto worker = [&](const std::string& parent, const std::string& id, bool ready) {
    auto dir = perch::endpoint_dir_in(root_, parent) / "nested" / id;
    fs::create_directories(dir);
    auto rec = InfoJson::make(id, std::to_string(qel::platform::clock::now_ms() / 1000), 1, "", "worker");
    ASSERT_TRUE(ij::write(dir, rec));
    if (ready) std::ofstream(dir / "ready") << "";
  };
  worker("gone-boss", "gone-boss-w1", true);
  worker("live-boss", "live-boss-idle", false);
  worker("live-boss", "live-boss-ready", true);
  // A start time of "0" puts this orphan far past any grace, while gone-boss-w1 under the same
  // parent is still within it.
  auto old = InfoJson::make("gone-boss-w2", "0", 1, "", "worker");
  fs::create_directories(perch::endpoint_dir_in(root_, "gone-boss") / "nested" / "gone-boss-w2");
  ASSERT_TRUE(ij::write(perch::endpoint_dir_in(root_, "gone-boss") / "nested" / "gone-boss-w2", old));

  auto err = pass();
  // A fresh orphan gets its grace; an old one and an idle worker of a live parent go.
  EXPECT_EQ(err,
            "WORKER_REAPED:gone-boss-w2 (parent gone-boss, alive=false)\n"
            "WORKER_REAPED:live-boss-idle (parent live-boss, alive=true)\n");
  EXPECT_TRUE(fs::exists(perch::endpoint_dir_in(root_, "gone-boss") / "nested" / "gone-boss-w1"));
  EXPECT_TRUE(fs::exists(perch::endpoint_dir_in(root_, "live-boss") / "nested" / "live-boss-ready"));
  EXPECT_TRUE(running().empty());
}

TEST_F(WakePass, TheLoopSkipsItsCyclesWhileDisabledAndGoesOnWithoutABroker) {
  qel::test::EnvGuard env;
  env.set("QEL_LIVEHOST_RECONCILE_DISABLE", std::string());
  // An unregistered adapter makes the wake pass visible from outside: the first cycle that runs
  // writes host_error.
  const auto dir = put("alpha", [](InfoJson& r) { r.adapter = "ghost"; });
  ::testing::internal::CaptureStderr();
  std::jthread loop([](std::stop_token stop) { reconcile_loop(stop, StartReason::Cold); });
  // The boot passes ran; the cycles did not.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ij::read(dir)->host_error, std::nullopt);
  // The loop isn't restarted, so it has to look at the variable again for each cycle.
  env.unset("QEL_LIVEHOST_RECONCILE_DISABLE");
  EXPECT_TRUE(qel::test::wait_until([&] { return ij::read(dir)->host_error.has_value(); }, 15s));
  loop.request_stop();
  // Joined before the captured text is taken, so the thread can't write to standard error
  // afterwards.
  loop.join();
  auto err = ::testing::internal::GetCapturedStderr();
  // One failed open at boot and one for the cycle that ran.
  std::size_t opens = 0;
  // Stepping p on by one after a match keeps the search from finding the same line again.
  for (std::size_t p = 0; (p = err.find("BRAIN_CONN_OPEN_FAIL: caller=livehost-session-query", p)) != std::string::npos;
       ++p)
    ++opens;
  // A lower bound, because further cycles may have run before the stop was asked for.
  EXPECT_GE(opens, 2u) << err;
}

}  // namespace
