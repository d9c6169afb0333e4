#include "cli/api/session/api_listen.hpp"
#include "platform/result.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <filesystem>

#include "cli/api/session/api_auth.hpp"
#include "cli/api/session/api_bringup.hpp"
#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_relay.hpp"
#include "cli/home.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "client/seed_server_fixture.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "proto/event.hpp"
#include "cli/core/seams.hpp"
#include "store/perch/info_json.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"
#include "support/env.hpp"
#include "support/regex.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace qel::cli;
using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace seedmap = qel::client::seedmap;
using namespace std::chrono_literals;

namespace {

std::uint32_t listen_dead_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st = 0;
  ::waitpid(p, &st, 0);
  return static_cast<std::uint32_t>(p);
}

std::size_t line_count(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

qel::store::InfoJson listen_info(const std::string& id) {
  auto r = qel::store::info_json::read(perch::endpoint_dir(id));
  EXPECT_TRUE(r);
  return r ? *r : qel::store::InfoJson{};
}

BringUp req(const std::string& id, const std::string& sid, BindRole role = BindRole::Listen,
            std::string type = "live_agent") {
  BringUp in;
  in.id = id;
  in.session_id = sid;
  in.anchor = static_cast<std::uint32_t>(::getppid());
  in.role = role;
  in.endpoint_type = std::move(type);
  in.cwd = "/w";
  return in;
}

std::string reported(const BindOutcome& o) {
  ::testing::internal::CaptureStderr();
  o.report();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(BringUp, BindsANewPerchAndKeepsItsTokenOnRebind) {
  TempHome home;
  auto o = bring_up_endpoint(req("a", "S1"));
  ASSERT_TRUE(o.bound()) << reported(o);
  std::string token = o.bound()->token;
  EXPECT_EQ(token.size(), 64u);
  auto dir = perch::endpoint_dir("a");
  EXPECT_EQ(read_api_token(dir), token);
  EXPECT_TRUE(std::filesystem::exists(dir / "ready"));
  auto rec = listen_info("a");
  EXPECT_EQ(rec.session_id, "S1");
  EXPECT_EQ(rec.state, "live_agent");
  EXPECT_EQ(rec.pid, qel::store::PidValue(static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(rec.parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(rec.pid_role, qel::store::PidRole::Relay);
  EXPECT_EQ(rec.cwd, "/w");
  EXPECT_EQ(line_count(dir / "sessions.log"), 1u);
  auto page = qel::store::iolog::read_rows(dir, 0);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].first.kind, "boot");

  // The same session again: same token, no second log line or boot event.
  auto again = bring_up_endpoint(req("a", "S1"));
  ASSERT_TRUE(again.bound());
  EXPECT_EQ(again.bound()->token, token);
  EXPECT_EQ(line_count(dir / "sessions.log"), 1u);
  EXPECT_EQ(qel::store::iolog::read_rows(dir, 0).rows.size(), 1u);

  // Another session while this process (the recorded owner) lives: refused.
  auto other = bring_up_endpoint(req("a", "S2"));
  ASSERT_TRUE(std::holds_alternative<bind::Conflict>(other.v));
  EXPECT_EQ(reported(other).rfind("CONFLICT:a is live under session S1\n", 0), 0u);
  EXPECT_EQ(listen_info("a").session_id, "S1");
}

TEST(BringUp, DeadOrTextOwnersAreTakenOverAndTypesAreKept) {
  TempHome home;
  home.perch("d", ",\"session_id\":\"OLD\",\"status\":\"offline\",\"rest_state\":\"dormant\",\"dormant_since_ms\":5,"
                  "\"pid\":" + std::to_string(listen_dead_pid()));
  home.perch("t", ",\"session_id\":\"OLD\",\"pid\":\"text\"");
  ASSERT_TRUE(bring_up_endpoint(req("d", "NEW")).bound());
  auto d = listen_info("d");
  EXPECT_EQ(d.session_id, "NEW");
  EXPECT_EQ(d.rest_state, "active");
  EXPECT_EQ(d.dormant_since_ms, std::nullopt);

  // A stopped endpoint being started again (the driver's in-flight "unbound") wakes for a
  // new session, but a re-bind of the same session keeps its rest state.
  home.perch("u", ",\"session_id\":\"OLD\",\"status\":\"unbound\",\"rest_state\":\"suspended\"");
  ASSERT_TRUE(bring_up_endpoint(req("u", "OLD")).bound());
  EXPECT_EQ(listen_info("u").rest_state, "suspended");
  home.perch("v", ",\"session_id\":\"OLD\",\"status\":\"unbound\",\"rest_state\":\"suspended\"");
  ASSERT_TRUE(bring_up_endpoint(req("v", "NEW")).bound());
  EXPECT_EQ(listen_info("v").rest_state, "active");

  // Another type overrides the perch's; the default type never downgrades it.
  ASSERT_TRUE(bring_up_endpoint(req("t", "NEW", BindRole::Bind, "gateway")).bound());
  EXPECT_EQ(listen_info("t").state, "gateway");
  EXPECT_EQ(listen_info("t").controllable, std::nullopt);
  ASSERT_TRUE(bring_up_endpoint(req("t", "NEW", BindRole::Bind)).bound());
  EXPECT_EQ(listen_info("t").state, "gateway");
  EXPECT_EQ(listen_info("t").pid_role, qel::store::PidRole::Binder);
  EXPECT_EQ(listen_info("t").controllable, true);
  ASSERT_TRUE(bring_up_endpoint(req("t", "NEW", BindRole::Bind, "worker")).bound());
  EXPECT_EQ(listen_info("t").state, "worker");
}

TEST(BringUp, RefusalVerdicts) {
  struct Case {
    BindOutcome o;
    std::string text;
  };
  const Case cases[] = {
      {{bind::NoSeed{12}}, "NO_SEED:12 (no seed for this parent pid)\n"},
      {{bind::StaleSeed{13}}, "STALE_SEED:13 (anchor process is dead)\n"},
      {{bind::EmptySession{}}, "EMPTY_SESSION: seed carried no session id\n"},
      {{bind::AnchorRefused{"why"}}, "ANCHOR_REFUSED: why\n"},
      {BindOutcome::io_from("daemon unavailable: x"), "BIND_IO: daemon unavailable: x\n"},
      {{bind::Conflict{"e", "S"}}, "CONFLICT:e is live under session S\n"},
      {{bind::Bound{"t"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.o), c.text);
}

// A seed pipe on a private runtime directory and a daemon that is already "running".
class ListenVerb : public ::testing::Test {
 protected:
  ListenVerb() {
    env_.set("XDG_RUNTIME_DIR", dir_.string());
    ensurer_.emplace(qel::cli::Seams{.daemon_ensurer = [] { return qel::Result<void, std::string>{}; }});
    name_ = qel::client::seed_socket_name();
    server_.emplace(name_, map_);
    EXPECT_TRUE(server_->bound()) << server_->bind_error();
  }
  ~ListenVerb() override {
    (void)seedmap::stop_barrier(name_);
    server_.reset();
    ensurer_.reset();
  }

  // Runs a --once listen; (exit code, stdout, stderr).
  std::tuple<int, std::string, std::string> run(ListenArgs a) {
    a.once = true;
    if (!a.adapter_spec) a.adapter_spec = "";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = listen(a);
    std::string err = ::testing::internal::GetCapturedStderr();
    return {code, ::testing::internal::GetCapturedStdout(), err};
  }

  TempHome home_;
  qel::test::TempDir tmp_{"qel-api-listen"};
  qel::test::EnvGuard env_;
  std::filesystem::path dir_ = tmp_.path();
  std::optional<qel::cli::SeamsScope> ensurer_;
  std::string name_;
  std::shared_ptr<seedmap::SeedMap> map_ = std::make_shared<seedmap::SeedMap>();
  std::optional<qel::test::SeedServer> server_;
};

TEST_F(ListenVerb, SeedBindsThenTheBacklogIsRelayedAsChunks) {
  auto self = static_cast<std::uint32_t>(::getpid());
  map_->put(qel::wire::msg::Seed{self, "SEED-S", "/seed/cwd", "1"});
  std::string long_body(900, 'x');
  ASSERT_TRUE(qel::store::spool::enqueue(perch::endpoint_dir("ag"), "peer", long_body));

  auto [code, out, err] = run(ListenArgs{"ag", self, true, std::nullopt, nullptr, std::nullopt, "IGNORED"});
  EXPECT_EQ(code, 0) << err;
  auto rec = listen_info("ag");
  EXPECT_EQ(rec.session_id, "SEED-S");  // the seed wins over --session-id
  EXPECT_EQ(rec.cwd, "/seed/cwd");
  // The token stays in the perch's owner-only file; the terminal only says where it is.
  const auto token = read_api_token(perch::endpoint_dir("ag"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(err, "BOUND:ag token=<in api.token>\nREADY:ag\n");
  EXPECT_EQ(err.find(*token), std::string::npos);
  EXPECT_EQ(out.find(*token), std::string::npos);
  std::string want;
  for (const auto& c : qel::live::chunked_msg_event("ag", "peer", long_body)) want += c + "\n";
  // Each message's chunks share a fresh id of their own.
  auto unid = [](const std::string& s) { return qel::test::replace_all(s, "id=\"[0-9a-f]+\"", "id=*"); };
  EXPECT_EQ(unid(out), unid(want));
  for (const auto& c : qel::live::chunked_msg_event("ag", "peer", long_body)) EXPECT_LE(c.size(), 400u);
  auto page = qel::store::iolog::read_rows(perch::endpoint_dir("ag"), 0);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[1].first.kind, "MSG_IN");
  EXPECT_EQ(page.rows[1].first.peer, "peer");
}

TEST_F(ListenVerb, FallbacksAndRefusals) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto gone = listen_dead_pid();
  struct Case {
    ListenArgs a;
    int code;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"bad:id", self}, 1, "INVALID_ID:bad:id: "},
      {{"ag", self}, 1, "NO_SEED:" + std::to_string(self) + " (no seed for this parent pid)\n"},
      {{"ag", self, true, std::nullopt, nullptr, std::nullopt, ""}, 1, "NO_SEED:"},
      {{"ag", gone, true, std::nullopt, nullptr, std::nullopt, "S"}, 1,
       "STALE_SEED:" + std::to_string(gone) + " (anchor process is dead)\n"},
      {{"ag", self, true, std::nullopt, nullptr, std::nullopt, "SID-1"}, 0,
       "SID_BIND:ag: no live seed — bound from --session-id\nBOUND:ag token="},
  };
  for (const auto& c : cases) {
    auto [code, out, err] = run(c.a);
    EXPECT_EQ(code, c.code) << err;
    EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
  }
  EXPECT_EQ(listen_info("ag").session_id, "SID-1");

  // A seed whose own process is gone is consumed and reported stale.
  map_->put(qel::wire::msg::Seed{self, "S", std::nullopt, "1"});
  map_->take(self);
  map_->put(qel::wire::msg::Seed{gone, "S", std::nullopt, "1"});
  auto [code, out, err] = run(ListenArgs{"ag2", gone});
  EXPECT_EQ(err, "STALE_SEED:" + std::to_string(gone) + " (anchor process is dead)\n");
  EXPECT_FALSE(map_->take(gone));

  // A bind refused with CONFLICT gives the seed back.
  home_.perch("busy", ",\"session_id\":\"OWNER\",\"pid\":" + std::to_string(self));
  map_->put(qel::wire::msg::Seed{self, "OTHER", std::nullopt, "1"});
  auto [c2, o2, e2] = run(ListenArgs{"busy", self});
  EXPECT_EQ(c2, 1);
  EXPECT_EQ(e2.rfind("CONFLICT:busy is live under session OWNER\n", 0), 0u) << e2;
  auto back = map_->take(self);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_id, "OTHER");
}

TEST(EngineRoomProbe, OtherIdsPassWithoutContact) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(engine_room_hosted_probe("Engine-Room"), std::nullopt);
  EXPECT_EQ(engine_room_hosted_probe("agent"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ListenHold, OnceRelaysALiveFrameAndStampsOnlineForLiveCapableManifests) {
  TempHome home;
  ASSERT_TRUE(bring_up_endpoint(req("h", "S")).bound());
  home.perch("g");  // state live_agent in the helper; rewritten below as another state
  home.write("vunery/g/info.json",
             "{\"id\":\"g\",\"started\":\"0\",\"pid\":0,\"session_id\":\"\",\"state\":\"gateway\"}");
  qel::runtime::manifest::Manifest live;
  live.session.psyche_init = qel::runtime::manifest::SessionRole{};
  qel::runtime::manifest::Manifest plain;

  // A frame pushed while a receive cycle waits is delivered. The pusher goes on until a
  // cycle has taken its frame; a cycle it did not reach in time (a busy machine) is
  // followed by the next.
  std::atomic<bool> pushed{false}, stop{false};
  std::thread pusher([&] {
    while (!pushed && !stop) {
      pushed = qel::live::push_frame("h", "friend", "over the link", perch::vunery_dir());
      if (!pushed) std::this_thread::sleep_for(1ms);
    }
  });
  std::string out;
  for (auto limit = std::chrono::steady_clock::now() + 60s; !pushed && std::chrono::steady_clock::now() < limit;) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = hold_perch("h", static_cast<std::uint32_t>(::getpid()), true, &live);
    std::string err = ::testing::internal::GetCapturedStderr();
    out += ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, "READY:h\n");
  }
  stop = true;
  pusher.join();
  ASSERT_TRUE(pushed);
  EXPECT_NE(out.find("over the link"), std::string::npos);
  EXPECT_EQ(listen_info("h").status, "online");

  // Another persisted state refuses the stamp; a manifest without the role is silent.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hold_perch("g", static_cast<std::uint32_t>(::getpid()), true, &live), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "LISTEN_ONLINE_REFUSED:g: live-capable manifest but persisted state is not live_agent — no online "
            "stamp\nREADY:g\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hold_perch("g", static_cast<std::uint32_t>(::getpid()), true, &plain), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "READY:g\n");
  EXPECT_EQ(listen_info("g").status, std::nullopt);
}

TEST(ListenHold, AnOrphanedListenerEndsWithCodeThree) {
  TempHome home;
  ASSERT_TRUE(bring_up_endpoint(req("o", "S")).bound());
  auto gone = listen_dead_pid();
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    hold_perch("o", gone, false, nullptr);
    ::_exit(99);
  }
  ::close(pipefd[1]);
  int st = 0;
  const bool ended = qel::test::wait_until([&] { return ::waitpid(child, &st, WNOHANG) == child; }, 60s, 20ms);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &st, 0);
  }
  ASSERT_TRUE(ended) << "the orphaned listener kept running";
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_NE(err.find("LISTEN_ORPHAN_EXIT:o: parent pid " + std::to_string(gone) + " is gone"), std::string::npos)
      << err;
}

TEST(BringUp, APsychesCustodySessionIsRefusedBeforeAnythingIsWritten) {
  TempHome home;
  home.perch("p");
  home.write("vunery/p/nested/p-psy/psyche-custody.json", "{\"session_id\":\"CUST\"}");
  auto o = bring_up_endpoint(req("fresh", "CUST"));
  EXPECT_EQ(reported(o), "PSYCHE_CUSTODY_SQUAT:fresh refused — the requested session id is psyche p-psy's own "
                         "custody sid (a real perch must never pin to a psyche sid)\n");
  EXPECT_FALSE(std::filesystem::exists(perch::endpoint_dir("fresh")));
}

TEST(ListenHarness, OnlyAHarnessAdapterIsTakenForTheParentsProgram) {
  TempHome home;
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the child has run exec, the parent's program is still this test's.
  ASSERT_TRUE(qel::test::wait_until([&] {
    std::ifstream comm("/proc/" + std::to_string(parent) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }, 10s, 5ms));
  auto adapter = [&](const std::string& name, const std::string& kind, const std::string& hosts) {
    const auto src = home.path() / "src" / name;
    home.write("src/" + name + "/manifest.toml",
               "[adapter]\nname = \"" + name + "\"\nkind = \"" + kind +
                   "\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n" + hosts +
                   (kind == "shell" ? "[shell]\nspawn = \"sh\"\n" : "[session.self]\ncommand = \"sleep 30\"\n"));
    home.write("adapters/" + name + "/record.toml", "name = \"" + name + "\"\nkind = \"" + kind +
                                                        "\"\nmode = \"pointer\"\nsource_dir = \"" + src.string() +
                                                        "\"\nregistered_at_ms = 1\nactive = true\n");
  };
  const auto anchor = static_cast<std::uint32_t>(parent);
  // A shell adapter named after the parent's program is not its harness.
  adapter("sleep", "shell", "");
  auto shell = adapter_for_parent_pid(anchor);
  EXPECT_FALSE(shell);
  if (!shell) {
    EXPECT_NE(shell.error().find("no registered adapter hosts 'sleep'"), std::string::npos) << shell.error();
  }
  // A harness adapter that declares the program as its host binary is.
  adapter("napper", "harness", "host_binaries = [\"sleep\"]\n");
  auto harness = adapter_for_parent_pid(anchor);
  EXPECT_EQ(harness.value_or("<none>"), "napper");
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
}

// A copy of a message the listener took live was claimed by a drainer that died while
// the listener recorded the take: once put back, the relay's backlog leaves it out and
// marks it delivered, and still relays every other message.
TEST(ListenRelay, TheBacklogLeavesOutCopiesOfMessagesTheListenerAlreadyTook) {
  TempHome home;
  namespace spool = qel::store::spool;
  const auto dir = perch::endpoint_dir("ag");
  auto text = [](const char* id, const char* body) {
    return qel::proto::event::write_event("msg", {{"from", "peer"}, {"msg-id", id}}, body);
  };
  const std::string taken = text("TAKENAAA", "already shown live"), waiting = text("WAITINGB", "still to show");
  ASSERT_TRUE(spool::enqueue(dir, "peer", taken));
  auto claimed = spool::claim_inbox(dir, spool::taker_stamp(spool::TakenLeg::RelayBacklog, std::nullopt, listen_dead_pid()));
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  ASSERT_TRUE(spool::record_live_taken(dir, "peer", taken));
  ASSERT_TRUE(spool::enqueue(dir, "peer", waiting));
  ::testing::internal::CaptureStdout();
  relay_drain_backlog(dir, "ag");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WAITINGB"), std::string::npos) << out;
  EXPECT_EQ(out.find("TAKENAAA"), std::string::npos) << out;
  auto left = spool::list_undelivered(dir);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto audit = spool::audit_rows(dir);
  ASSERT_TRUE(audit);
  for (const auto& row : *audit) EXPECT_TRUE(row.delivered) << row.id;
}
