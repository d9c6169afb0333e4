// What the live-host reconciler does once at brain start and each cycle against a
// real broker: the session census with its reused connection, the restart resume of
// harnesses the broker no longer hosts, and the sweeps of leftovers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "brain/livehost/livehost.hpp"
#include "client/brain_requests.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "store/db/registry.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/iolog/sessions_log.hpp"
#include "support/wait.hpp"

namespace qel::daemon::testing {
namespace {

namespace ij = store::info_json;
using namespace qel::brain::livehost;

std::string harness_manifest(const std::string& name) {
  return "[adapter]\nname = \"" + name +
         "\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n[session.self]\ncommand = "
         "\"sleep 1000\"\n";
}

class LiveHostBoot : public ShellHomeTest {
 protected:
  fs::path put(const std::string& name, const std::function<void(store::InfoJson&)>& edit) {
    auto dir = store::perch::endpoint_dir_in(vunery_, name);
    fs::create_directories(dir);
    auto rec = store::InfoJson::make(name, "2026-01-01T00:00:00Z", 1, "sid-" + name, "live_agent");
    rec.status = "online";
    rec.controllable = true;
    edit(rec);
    EXPECT_TRUE(ij::write(dir, rec));
    return dir;
  }
  void ledger(const fs::path& dir, const std::string& session_id, std::optional<std::string> adapter) {
    store::SessionEntry e;
    e.ts = "2026-01-01T00:00:00Z";
    e.session_id = session_id;
    e.adapter = std::move(adapter);
    ASSERT_TRUE(store::sessions_log::append(dir, e));
  }
  std::vector<std::string> hosted() {
    auto c = client::BrokerClient::cold_start_pump(client::broker_socket_name(), 0, std::chrono::seconds(10), true);
    EXPECT_TRUE(c);
    if (!c) return {};
    auto r = client::list_sessions(*c);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r)
      for (auto& s : r->sessions) out.push_back(s.endpoint);
    return out;
  }
  // A session of `endpoint` (none for an empty name), its client kept open.
  bool spawn_session_for(const std::string& endpoint) {
    if (!endpoint.empty()) put(endpoint, [](store::InfoJson&) {});
    auto c = client::BrokerClient::cold_start_pump(client::broker_socket_name(), 0, std::chrono::seconds(10), true);
    if (!c) return false;
    wire::msg::SpawnReq r;
    r.program = "/bin/sh";
    r.args = {"-c", "sleep 1000"};
    r.rows = 24;
    r.cols = 80;
    r.endpoint = endpoint;
    auto s = client::spawn_session(*c, r);
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    clients_.push_back(std::move(*c));
    return static_cast<bool>(s);
  }
  std::vector<client::BrokerClient> clients_;

  Adapters active() { return runtime::registry::load_all_adapters(store::perch::adapters_dir()); }
};

TEST_F(LiveHostBoot, TheCensusReusesItsConnectionUntilAQueryFails) {
  CensusConnection c;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(session_census(c, client::broker_socket_name()), std::nullopt);
  EXPECT_EQ(session_census(c, client::broker_socket_name()), std::nullopt);
  auto err = ::testing::internal::GetCapturedStderr();
  // A failed open leaves the reason as it was.
  EXPECT_EQ(err.rfind("BRAIN_CONN_OPEN_FAIL: caller=livehost-session-query reason=initial-query kind=", 0), 0u) << err;
  EXPECT_NE(err.find("\nBRAIN_CONN_OPEN_FAIL: caller=livehost-session-query reason=initial-query kind="),
            std::string::npos);
  EXPECT_NE(err.find(" wall_ms="), std::string::npos);
  EXPECT_NE(err.find(" mono_ms="), std::string::npos);
  EXPECT_FALSE(c.conn);

  start_broker();
  auto a = spawn_session_for("ep-a");
  auto b = spawn_session_for("ep-b");
  auto anonymous = spawn_session_for("");
  ASSERT_TRUE(a && b && anonymous);
  ::testing::internal::CaptureStderr();
  auto first = session_census(c, client::broker_socket_name());
  auto second = session_census(c, client::broker_socket_name());
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (SessionCensus{"ep-a", "ep-b"}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(err.rfind("BRAIN_CONN_OPEN: caller=livehost-session-query reason=initial-query "
                      "policy=reuse-until-query-error wall_ms=",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one open for both queries: " << err;
}

TEST_F(LiveHostBoot, AConnectionLostMidQueryIsRetiredAndOpenedAgain) {
  // A server that takes each connection's hello and then drops it.
  auto l = client::ipc::bind_local_listener(client::broker_socket_name());
  ASSERT_TRUE(l) << l.error().text;
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done.load()) {
      auto s = l->accept();
      if (!s) return;
      std::uint8_t buf[64];
      (void)s->read_some(buf);
    }
  });
  CensusConnection c;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(session_census(c, client::broker_socket_name()), std::nullopt);
  EXPECT_FALSE(c.conn);
  EXPECT_TRUE(c.failed_before);
  (void)session_census(c, client::broker_socket_name());
  auto err = ::testing::internal::GetCapturedStderr();
  done.store(true);
  l->shutdown();
  server.join();
  EXPECT_NE(err.find("BRAIN_CONN_OPEN: caller=livehost-session-query reason=initial-query"), std::string::npos) << err;
  EXPECT_NE(err.find("BRAIN_CONN_RETIRED: caller=livehost-session-query reason=query-error kind="), std::string::npos)
      << err;
  EXPECT_NE(err.find("BRAIN_CONN_OPEN: caller=livehost-session-query reason=previous-query-error"), std::string::npos)
      << err;
}

TEST_F(LiveHostBoot, WithoutABrokerTheRestartPassDoesNothing) {
  register_manifest("agent", harness_manifest("agent"), false);
  auto dir = put("lost", [](store::InfoJson&) {});
  ledger(dir, "s-1", "agent");
  ::testing::internal::CaptureStderr();
  resume_after_daemon_restart(vunery_, active(), store::perch::adapters_dir());
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("DAEMON_RESTART"), std::string::npos) << err;
  EXPECT_EQ(ij::read(dir)->host_error, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "resume-custody.json"));
}

TEST_F(LiveHostBoot, TheRestartPassResumesOnlyHarnessesNobodyHoldsAnyMore) {
  register_manifest("agent", harness_manifest("agent"), false);
  start_broker();
  const auto lost = put("lost", [](store::InfoJson& r) { r.adapter = "agent"; });
  ledger(lost, "s-lost", std::nullopt);  // the adapter comes from info.json
  const auto held = put("held", [](store::InfoJson&) {});
  ledger(held, "s-held", "agent");
  ASSERT_TRUE(store::custody::claim_resume_custody(held, static_cast<std::uint32_t>(::getpid())));
  const auto fresh = put("fresh", [](store::InfoJson&) {});
  const auto bare = put("bare", [](store::InfoJson&) {});
  ledger(bare, "s-bare", std::nullopt);
  const auto unclaimed = put("unclaimed", [](store::InfoJson& r) { r.controllable.reset(); });
  ledger(unclaimed, "s-u", "agent");
  const auto refused = put("refused", [](store::InfoJson& r) { r.controllable = false; });
  ledger(refused, "s-r", "agent");
  const auto relayed = put("relayed", [](store::InfoJson&) {});
  ledger(relayed, "s-rel", "agent");
  ASSERT_TRUE(store::registry::upsert("relayed", "127.0.0.1:9", static_cast<std::uint32_t>(::getpid()), vunery_));
  const auto unknown = put("unknown", [](store::InfoJson&) {});
  ledger(unknown, "s-x", "nobody");

  ::testing::internal::CaptureStderr();
  resume_after_daemon_restart(vunery_, active(), store::perch::adapters_dir());
  auto err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("DAEMON_RESTART_RESUME:lost: resuming session s-lost under agent (pid "), std::string::npos) << err;
  EXPECT_NE(err.find(") — online at bind\n"), std::string::npos) << err;
  EXPECT_TRUE(store::custody::check_resume_custody(lost).first);
  EXPECT_NE(err.find("DAEMON_RESTART_RESUME_REFUSED:held: custody pid still alive — refusing to re-run over a live "
                     "process (dup guard)\n"),
            std::string::npos);
  EXPECT_NE(err.find("DAEMON_RESTART_RESUME_SKIP:fresh: online qel-hosted but no ledger session to resume\n"),
            std::string::npos);
  EXPECT_NE(err.find("DAEMON_RESTART_RESUME_SKIP:bare: no adapter recorded to resume under\n"), std::string::npos);
  for (const char* quiet : {"unclaimed", "refused", "relayed", "unknown"})
    EXPECT_EQ(err.find(std::string(":") + quiet + ":"), std::string::npos) << quiet << "\n" << err;
  EXPECT_EQ(hosted(), std::vector<std::string>{"lost"});

  // A second brain right after: the endpoint is hosted now and is not resumed again.
  ::testing::internal::CaptureStderr();
  resume_after_daemon_restart(vunery_, active(), store::perch::adapters_dir());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("DAEMON_RESTART_RESUME:"), std::string::npos) << err;
  EXPECT_EQ(hosted(), std::vector<std::string>{"lost"});
}

TEST_F(LiveHostBoot, AFailedResumeIsRecordedAndALaunchWithoutPidDropsOldCustody) {
  // The harness program cannot start: the broker refuses the spawn.
  register_manifest("broken", "[adapter]\nname = \"broken\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                              "min_qel_core_version = \"0.1\"\n[session.self]\ncommand = \"/nonexistent/qel-x\"\n",
                    false);
  start_broker();
  const auto dir = put("ep", [](store::InfoJson&) {});
  ::testing::internal::CaptureStderr();
  resume_harness(dir, "ep", "broken", "s-1", std::nullopt, active(), store::perch::adapters_dir(),
                 ResumeTrigger::Wake);
  auto err = ::testing::internal::GetCapturedStderr();
  auto rec = ij::read(dir);
  ASSERT_TRUE(rec && rec->host_error);
  EXPECT_EQ(rec->host_error->rfind("WAKE-resume could not launch the harness: ", 0), 0u) << *rec->host_error;
  const auto why = rec->host_error->substr(std::string("WAKE-resume could not launch the harness: ").size());
  EXPECT_NE(err.find("WAKE_RESUME_FAIL:ep: " + why + "\n"), std::string::npos) << err;

  // An adapter that is no longer registered returns without a trace.
  ::testing::internal::CaptureStderr();
  resume_harness(dir, "ep", "gone", "s-1", std::nullopt, active(), store::perch::adapters_dir(),
                 ResumeTrigger::DaemonRestart);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("DAEMON_RESTART"), std::string::npos);
}

TEST_F(LiveHostBoot, AResumeFindsTheHarnessWhereTheAdapterWasRegisteredFrom) {
  // The registry keeps its own copy of the manifest only; the program stays at the source.
  const auto src = register_manifest(
      "copied", "[adapter]\nname = \"copied\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                "min_qel_core_version = \"0.1\"\n[session.self]\ncommand = \"sh {adapter_dir}/run.sh\"\n",
      false);
  ASSERT_TRUE(platform::fs::write_file(src / "run.sh", "touch \"" + (src / "ran").string() + "\"\nsleep 1000\n"));
  runtime::registry::AdapterRecord rec;
  rec.name = "copied";
  rec.mode = runtime::registry::RecordMode::Copy;
  rec.source_dir = src.string();
  rec.registered_at_ms = 1;
  rec.active = true;
  const auto own = store::perch::adapters_dir() / "copied";
  ASSERT_TRUE(platform::fs::write_file(own / "record.toml", *runtime::manifest_doc::write_adapter_record(rec)));
  fs::copy_file(src / "manifest.toml", own / "manifest.toml", fs::copy_options::overwrite_existing);
  start_broker();
  const auto dir = put("ep", [](store::InfoJson&) {});
  ::testing::internal::CaptureStderr();
  const bool launched = resume_harness(dir, "ep", "copied", "s-1", std::nullopt, active(),
                                       store::perch::adapters_dir(), ResumeTrigger::Wake);
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launched) << err;
  EXPECT_TRUE(qel::test::wait_until([&] { return fs::exists(src / "ran"); }, std::chrono::seconds(20))) << err;
}

TEST_F(LiveHostBoot, AWakeResumeThatKeepsFailingBacksOffAndSaysWhy) {
  register_manifest("broken", "[adapter]\nname = \"broken\"\nkind = \"harness\"\nversion = \"1.0\"\n"
                              "min_qel_core_version = \"0.1\"\n[session.self]\ncommand = \"/nonexistent/qel-x\"\n",
                    false);
  start_broker();
  const auto dir = put("flaky", [](store::InfoJson& r) {
    r.status = "offline";
    r.rest_state = "active";
  });
  ledger(dir, "s-1", "broken");
  LiveHostWorkers workers;
  client::DaemonConfig settings;
  auto pass = [&] {
    ::testing::internal::CaptureStderr();
    wake_pass(vunery_, active(), store::perch::adapters_dir(), workers, settings, StartReason::Cold);
    return ::testing::internal::GetCapturedStderr();
  };
  auto first = pass();
  EXPECT_NE(first.find("WAKE_RESUME_FAIL:flaky: "), std::string::npos) << first;
  EXPECT_NE(first.find("WAKE_RESUME_BACKOFF:flaky: WAKE-resume: could not launch the harness: "), std::string::npos)
      << first;
  auto rec = ij::read(dir);
  ASSERT_TRUE(rec && rec->host_error);
  EXPECT_NE(rec->host_error->find("(1 attempt); next try in 10 s — or run `qel endpoint resume flaky`"),
            std::string::npos)
      << *rec->host_error;
  // The next passes wait out the pause instead of launching again at once.
  for (int i = 0; i < 3; ++i) {
    auto again = pass();
    EXPECT_EQ(again.find("WAKE_RESUME"), std::string::npos) << again;
  }
  EXPECT_EQ(ij::read(dir)->host_error, rec->host_error);
}

TEST_F(LiveHostBoot, LiveBinaryDirectoriesAreRemovedOrMovedAside) {
  const auto a = put("a", [](store::InfoJson&) {});
  for (const char* d : {".live-bin", ".live-bin.old-3", ".live-bin.oldish", ".live-binary"})
    fs::create_directories(a / d / "inner");
  std::ofstream(a / ".live-bin.old") << "a plain file";
  sweep_live_bin_dirs(vunery_);
  EXPECT_FALSE(fs::exists(a / ".live-bin"));
  EXPECT_FALSE(fs::exists(a / ".live-bin.old-3"));
  EXPECT_FALSE(fs::exists(a / ".live-bin.oldish"));
  EXPECT_TRUE(fs::is_directory(a / ".live-binary"));
  EXPECT_TRUE(fs::is_regular_file(a / ".live-bin.old"));

  // A directory whose program still runs cannot go: it moves to the first free name.
  const auto b = put("b", [](store::InfoJson&) {});
  for (const char* d : {".live-bin", ".live-bin.old", ".live-bin.old-1"}) fs::create_directories(b / d / "x");
  std::ofstream(b / ".live-bin" / "x" / "mark") << "running";
  std::vector<std::string> tried;
  sweep_live_bin_dirs(vunery_, [&](const fs::path& p) {
    tried.push_back(p.parent_path().filename().string() + "/" + p.filename().string());
    return false;
  });
  EXPECT_TRUE(fs::exists(b / ".live-bin.old-2" / "x" / "mark"));
  EXPECT_FALSE(fs::exists(b / ".live-bin"));
  EXPECT_NE(std::find(tried.begin(), tried.end(), "b/.live-bin.old-2"), tried.end());
}

TEST_F(LiveHostBoot, AStrandedLegacyPsycheIsReapedOnlyOnAPositiveMatch) {
  // The psyche role's program, copied under a name of its own.
  const auto bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::copy_file("/bin/sh", bin / "psy.sh");
  register_manifest("psy",
                    "[adapter]\nname = \"psy\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n"
                    "[session.self]\ncommand = \"sleep 1\"\n[session.psyche_init]\ncommand = \"" +
                        (bin / "PSY.sh").string() + " --init\"\n",
                    false);
  auto start = [&](const std::string& program, std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.die_with_parent = true;
    auto c = platform::spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    return std::move(*c);
  };
  auto stranded = start((bin / "psy.sh").string(), {"-c", "sleep 1000; true", "alpha-psyche"});
  auto other = start("/bin/sleep", {"1000"});
  auto put_psyche = [&](const std::string& owner, std::uint32_t pid) -> fs::path {
    put(owner, [](store::InfoJson& r) { r.adapter = "psy"; });
    auto pdir = store::perch::endpoint_dir_in(vunery_, owner + "-psyche", owner);
    fs::create_directories(pdir);
    EXPECT_TRUE(ij::write(pdir, store::InfoJson::make(owner + "-psyche", "0", pid, "", "live_agent")));
    std::ofstream(store::perch::ready_marker_in(pdir)) << "";
    return pdir;
  };
  const auto alpha = put_psyche("alpha", static_cast<std::uint32_t>(stranded.pid()));
  const auto beta = put_psyche("beta", static_cast<std::uint32_t>(other.pid()));
  ASSERT_TRUE(wait_for([&] {
    auto cl = platform::proc::command_line(static_cast<std::uint32_t>(stranded.pid()));
    return cl && cl->find("alpha-psyche") != std::string::npos;
  }));

  ::testing::internal::CaptureStderr();
  sweep_legacy_psyche(vunery_, active(), store::perch::adapters_dir());
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("LEGACY_PSYCHE_SWEEP_REAP:alpha pid=" + std::to_string(stranded.pid()) +
                     ": reaped stranded pre-W3 resident psyche + cleared its stale `alpha-psyche` ready registration\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("LEGACY_PSYCHE_SWEEP_DECLINE:beta pid=" + std::to_string(other.pid()) +
                     ": no positive match (basename/cmdline did not confirm the `beta-psyche` legacy wrapper) — left "
                     "running\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(wait_for([&] {
    auto s = stranded.try_wait();
    return s && *s;
  }));
  (void)stranded.signal(SIGKILL);
  (void)stranded.wait();
  EXPECT_FALSE(fs::exists(alpha / "info.json"));
  EXPECT_FALSE(fs::exists(store::perch::ready_marker_in(alpha)));
  EXPECT_TRUE(platform::proc::can_open(static_cast<std::uint32_t>(other.pid())));
  EXPECT_TRUE(fs::exists(beta / "info.json"));
  (void)other.signal(SIGKILL);
  (void)other.wait();
}

}  // namespace
}  // namespace qel::daemon::testing
