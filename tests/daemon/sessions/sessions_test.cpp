// Hosted sessions driven over a real broker socket: spawn in a PTY, output and input,
// exit and reap, kill, teardown, listing, the per-endpoint gate.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client/brain_requests.hpp"
#include "daemon/sessions/session_exit.hpp"
#include "platform/proc/proc.hpp"
#include "daemon/session_fixture.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;

namespace {

wire::msg::Spawned spawned_of(const wire::Envelope& e) {
  auto r = wire::read_msg<wire::msg::Spawned>(e.payload);
  EXPECT_TRUE(r);
  return r ? *r : wire::msg::Spawned{};
}

std::optional<std::int32_t> exit_code_of(const wire::Envelope& e) {
  auto r = wire::read_msg<wire::msg::ExitEvent>(e.payload);
  EXPECT_TRUE(r);
  return r ? r->code : std::nullopt;
}

}  // namespace

TEST_F(SessionBrokerTest, ShellInAPtyOutputInputAndExit) {
  auto c = client();
  ASSERT_TRUE(send(c, shell("printf 'ready\\n'; read x; echo got:$x; exit 7")));
  std::vector<wire::Envelope> others;
  std::string text;
  ASSERT_TRUE(output_until(c, text, "ready", 5000ms, &others)) << text;
  // The first output may come before the reply; either way both arrive.
  std::optional<wire::Envelope> sp;
  for (auto& e : others)
    if (e.kind == wire::msg::Spawned::kind) sp = e;
  if (!sp) sp = wait_for<wire::msg::Spawned>(c);
  ASSERT_TRUE(sp);
  auto s = spawned_of(*sp);
  EXPECT_EQ(s.session_id, 1u);
  ASSERT_TRUE(s.pid);

  ASSERT_TRUE(push_input(1, "abc\n"));
  ASSERT_TRUE(output_until(c, text, "got:abc")) << text;
  auto ex = wait_for<wire::msg::ExitEvent>(c);
  ASSERT_TRUE(ex);
  EXPECT_EQ(exit_code_of(*ex), 7);
  EXPECT_TRUE(wait_rows(0));
}

TEST_F(SessionBrokerTest, ExitClearsPresenceAndTheListing) {
  auto dir = make_perch("ep-exit");
  auto c = client();
  ASSERT_TRUE(send(c, shell("sleep 0.5; exit 3", "ep-exit")));
  ASSERT_TRUE(wait_for<wire::msg::Spawned>(c));
  // The spawner is the first controller, and the endpoint's info.json says so.
  auto info = store::info_json::read(dir);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->controlled);
  EXPECT_FALSE(info->driven_by);

  auto ex = wait_for<wire::msg::ExitEvent>(c);
  ASSERT_TRUE(ex);
  EXPECT_EQ(exit_code_of(*ex), 3);
  EXPECT_TRUE(wait_rows(0));
  // Presence is cleared by the exit path after the row goes: poll for it, bounded.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    info = store::info_json::read(dir);
    ASSERT_TRUE(info);
    if ((!info->controlled && !info->driven_by && !info->viewer_count) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(info->controlled);
  EXPECT_FALSE(info->driven_by);
  EXPECT_FALSE(info->viewer_count);

  auto l = client::list_sessions(c);
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_TRUE(l->sessions.empty());
}

TEST_F(SessionBrokerTest, KillAnswersOnlyFailuresAndTheExitFollows) {
  auto c = client();
  ASSERT_TRUE(send(c, wire::msg::KillReq{99}));
  auto e = wait_for<wire::msg::ErrorEvent>(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e), "no such session 99");

  ASSERT_TRUE(send<wire::msg::KillReq>(c, proto::json::JsonValue(nlohmann::ordered_json::object())));
  e = wait_for<wire::msg::ErrorEvent>(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e).rfind("bad kill payload: missing field `session_id`", 0), 0u) << message_of(*e);

  ASSERT_TRUE(send(c, shell("sleep 30")));
  auto sp = wait_for<wire::msg::Spawned>(c);
  ASSERT_TRUE(sp);
  auto id = spawned_of(*sp).session_id;
  ASSERT_TRUE(send(c, wire::msg::KillReq{id}));
  std::vector<wire::Envelope> before;
  auto ex = wait_for<wire::msg::ExitEvent>(c, 8000ms, &before);
  ASSERT_TRUE(ex);
  for (auto& f : before) EXPECT_NE(f.kind, wire::msg::ErrorEvent::kind);
  EXPECT_EQ(exit_code_of(*ex), 128 + 9);
  EXPECT_TRUE(wait_rows(0));
  // The row is gone: a second kill finds nothing.
  ASSERT_TRUE(send(c, wire::msg::KillReq{id}));
  e = wait_for<wire::msg::ErrorEvent>(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e), "no such session " + std::to_string(id));
}

TEST_F(SessionBrokerTest, TeardownByEndpointEndsTheTreeAndAnswersNothing) {
  auto c = client();
  // A child of the shell keeps running unless the whole tree is killed.
  ASSERT_TRUE(send(c, shell("sleep 60 & echo child:$!; wait", "ep-td")));
  std::string text;
  std::vector<wire::Envelope> others;
  ASSERT_TRUE(output_until(c, text, "child:", 5000ms, &others));
  auto pos = text.find("child:");
  while (text.find('\n', pos) == std::string::npos) {
    std::string more;
    ASSERT_TRUE(output_until(c, more, "", 5000ms, &others));
    auto f = c.read_frame(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(f);
    if (auto o = output_of(*f)) text += o->data;
  }
  auto child = static_cast<pid_t>(std::stoul(text.substr(pos + 6)));

  // Matching nothing: no effect and no answer (the listing reply comes first).
  ASSERT_TRUE(client::teardown_session(c, 42, "nobody"));
  auto l = client::list_sessions(c);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->sessions.size(), 1u);

  ASSERT_TRUE(client::teardown_session(c, std::nullopt, "ep-td"));
  std::vector<wire::Envelope> before;
  ASSERT_TRUE(wait_for<wire::msg::ExitEvent>(c, 8000ms, &before));
  for (auto& f : before) EXPECT_NE(f.kind, wire::msg::ErrorEvent::kind);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !platform::proc::can_open(static_cast<std::uint32_t>(child));
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the shell's child outlived the teardown";
}

TEST_F(SessionBrokerTest, ListingFieldsAndEmptyTable) {
  auto c = client();
  auto empty = client::list_sessions(c);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_TRUE(empty->bringing_up.empty());

  auto req = shell("printf 'one\\n'; sleep 30", "ep-list");
  ASSERT_TRUE(send(c, req));
  std::string text;
  ASSERT_TRUE(output_until(c, text, "one"));
  auto l = client::list_sessions(c);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->sessions.size(), 1u);
  const auto& s = l->sessions[0];
  EXPECT_EQ(s.session_id, 1u);
  EXPECT_EQ(s.endpoint, "ep-list");
  EXPECT_GE(s.resume_seq, 1u);
  EXPECT_FALSE(s.controller_by);
  EXPECT_TRUE(s.pid);
  EXPECT_EQ(s.adapter, "");
  EXPECT_LT(s.spawned_ms_ago, 10000u);

  // A bring-up in progress shows while its deadline lies ahead.
  {
    auto& comp = sessionhost::sessions(*broker_);
    std::lock_guard g(comp.bringup_mu);
    comp.bringing_up["engine-room"] = std::chrono::steady_clock::now() + 30s;
    comp.bringing_up["stale"] = std::chrono::steady_clock::now() - 1s;
  }
  l = client::list_sessions(c);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->bringing_up, std::vector<std::string>{"engine-room"});

  // So does a start under way, whose process runs before its row is in the table; a
  // listed session's own claim adds nothing.
  {
    auto& comp = sessionhost::sessions(*broker_);
    std::lock_guard g(comp.claims_mu);
    comp.claims["alpha"] = daemon::SpawnClaim{daemon::SpawnPhase::GateClaimed, {}, 1};
    comp.claims["ep-list"] = daemon::SpawnClaim{daemon::SpawnPhase::GateClaimed, {}, 2};
  }
  l = client::list_sessions(c);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->bringing_up, (std::vector<std::string>{"engine-room", "alpha"}));
}

TEST_F(SessionBrokerTest, GateDeduplicatesLiveEndpointsAndReportsFreshConflicts) {
  auto a = client();
  auto b = client();
  auto req = shell("sleep 30", "ep-gate");
  // Two spawns for one endpoint at once: one session, both told its id.
  ASSERT_TRUE(send(a, req));
  ASSERT_TRUE(send(b, req));
  auto sa = wait_for<wire::msg::Spawned>(a);
  auto sb = wait_for<wire::msg::Spawned>(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(spawned_of(*sa).session_id, spawned_of(*sb).session_id);
  EXPECT_EQ(spawned_of(*sa).pid, spawned_of(*sb).pid);
  EXPECT_EQ(row_count(), 1u);

  ASSERT_TRUE(send<wire::msg::SpawnFreshReq>(a, req));
  auto conflict = wait_for<wire::msg::SpawnConflict>(a);
  ASSERT_TRUE(conflict);
  auto cr = wire::read_msg<wire::msg::SpawnConflict>(conflict->payload);
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->endpoint, "ep-gate");
  EXPECT_EQ(cr->session_id, spawned_of(*sa).session_id);

  // Without an endpoint there is no gate: two sessions.
  auto free_req = shell("sleep 30");
  ASSERT_TRUE(send(a, free_req));
  auto f1 = wait_for<wire::msg::Spawned>(a);
  ASSERT_TRUE(send(a, free_req));
  auto f2 = wait_for<wire::msg::Spawned>(a);
  ASSERT_TRUE(f1 && f2);
  EXPECT_NE(spawned_of(*f1).session_id, spawned_of(*f2).session_id);
  EXPECT_EQ(row_count(), 3u);
}

TEST_F(SessionBrokerTest, SpawnFailuresAndTheFreshTestSwitch) {
  auto c = client();
  auto bad = shell("true");
  bad.program = "/nonexistent/qel-no-such-program";
  ASSERT_TRUE(send(c, bad));
  auto e = wait_for<wire::msg::ErrorEvent>(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e).rfind("spawn failed: ", 0), 0u) << message_of(*e);

  ASSERT_TRUE(send<wire::msg::SpawnReq>(c, proto::json::JsonValue(nlohmann::ordered_json::object())));
  e = wait_for<wire::msg::ErrorEvent>(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e).rfind("bad spawn payload: ", 0), 0u) << message_of(*e);

  ::setenv("QEL_TEST_SPAWN_FRESH_UNSUPPORTED", "", 1);
  ASSERT_TRUE(send<wire::msg::SpawnFreshReq>(c, shell("sleep 30", "ep-sw")));
  e = wait_for<wire::msg::ErrorEvent>(c);
  ::unsetenv("QEL_TEST_SPAWN_FRESH_UNSUPPORTED");
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e), "unknown command kind spawn-fresh");
  EXPECT_EQ(row_count(), 0u);
  ASSERT_TRUE(send(c, shell("sleep 30", "ep-sw")));
  EXPECT_TRUE(wait_for<wire::msg::Spawned>(c));
}

TEST_F(SessionBrokerTest, DeadRowIsReapedAndForcedOutBeforeARespawn) {
  // With the exit waiter suppressed, a session that ended keeps its row.
  ::setenv("QEL_TEST_EXIT_WAITER_SUPPRESSED", "1", 1);
  auto c = client();
  ASSERT_TRUE(send(c, shell("exit 0", "ep-zombie")));
  auto first = wait_for<wire::msg::Spawned>(c);
  ::unsetenv("QEL_TEST_EXIT_WAITER_SUPPRESSED");
  ASSERT_TRUE(first);
  auto first_id = spawned_of(*first).session_id;
  // Its shell has ended; its row stays.
  const auto first_pid = spawned_of(*first).pid;
  ASSERT_TRUE(first_pid);
  EXPECT_TRUE(qel::test::wait_until([&] { return !qel::platform::proc::can_open(*first_pid); }, 10s));
  EXPECT_EQ(row_count(), 1u);

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(c, shell("sleep 30", "ep-zombie")));
  auto second = wait_for<wire::msg::Spawned>(c, 10000ms);
  ASSERT_TRUE(second);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(spawned_of(*second).session_id, first_id);
  EXPECT_GE(waited, 4500ms);  // nobody removed the row, so the gate forced it out
  EXPECT_EQ(row_count(), 1u);
}

TEST_F(SessionBrokerTest, ExitWaitErrorAnnouncesNoCode) {
  ::setenv("QEL_TEST_EXIT_WAIT_ERR", "x", 1);
  auto c = client();
  ASSERT_TRUE(send(c, shell("sleep 0.2; exit 5")));
  auto sp = wait_for<wire::msg::Spawned>(c);
  ::unsetenv("QEL_TEST_EXIT_WAIT_ERR");
  ASSERT_TRUE(sp);
  auto ex = wait_for<wire::msg::ExitEvent>(c);
  ASSERT_TRUE(ex);
  EXPECT_EQ(exit_code_of(*ex), std::nullopt);
  EXPECT_TRUE(ex->payload.get().contains("code"));
}

TEST_F(SessionBrokerTest, ConnectionCloseDetachesItsLease) {
  auto dir = make_perch("ep-close");
  std::uint64_t id = 0;
  {
    auto c = client();
    ASSERT_TRUE(send(c, shell("sleep 30", "ep-close")));
    auto sp = wait_for<wire::msg::Spawned>(c);
    ASSERT_TRUE(sp);
    id = spawned_of(*sp).session_id;
    EXPECT_TRUE(store::info_json::read(dir)->controlled);
  }
  bool released = false;
  for (int i = 0; i < 200 && !released; ++i) {
    auto* r = row(id);
    ASSERT_NE(r, nullptr);
    auto g = sessionhost::repair_output_ring(*r->state);
    released = !r->state->controller;
    if (!released) {
      g.unlock();
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(released);
  EXPECT_FALSE(store::info_json::read(dir)->controlled);
  EXPECT_EQ(row_count(), 1u);  // the session itself goes on
}

TEST_F(SessionBrokerTest, ListingReconcilesPresenceAndClearingRaisesTheStamp) {
  auto dir = make_perch("ep-rec");
  auto c = client();
  ASSERT_TRUE(send(c, shell("sleep 30", "ep-rec")));
  ASSERT_TRUE(wait_for<wire::msg::Spawned>(c));
  // Someone else wrote stale presence; the listing puts back the live attach state.
  ASSERT_TRUE(store::info_json::set_driven_by(dir, std::string("ghost")));
  ASSERT_TRUE(store::info_json::set_controlled(dir, false));
  ASSERT_TRUE(store::info_json::set_viewer_count(dir, 3));
  sessionhost::presence_dirty().store(false);
  ASSERT_TRUE(client::list_sessions(c));
  auto info = store::info_json::read(dir);
  EXPECT_FALSE(info->driven_by);
  EXPECT_TRUE(info->controlled);
  EXPECT_FALSE(info->viewer_count);
  EXPECT_TRUE(sessionhost::presence_dirty().load());

  // Clearing raises the endpoint's stamp and empties the fields.
  auto dir2 = make_perch("ep-clear");
  ASSERT_TRUE(store::info_json::set_driven_by(dir2, std::string("x")));
  ASSERT_TRUE(store::info_json::set_controlled(dir2, true));
  SessionState s(77, "ep-clear", 24, 80, 16);
  auto before = sessionhost::endpoint_info_lock("ep-clear")->stamp.load();
  {
    auto g = sessionhost::repair_output_ring(s);
    sessionhost::clear_presence(s);
  }
  EXPECT_EQ(sessionhost::endpoint_info_lock("ep-clear")->stamp.load(), before + 1);
  info = store::info_json::read(dir2);
  EXPECT_FALSE(info->driven_by);
  EXPECT_FALSE(info->controlled);
}
