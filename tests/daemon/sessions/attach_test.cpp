// Attach over a real broker: viewer seats and their first output, the control lease
// decisions, displacement, unsubscribe, and clients that stop reading.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <thread>

#include "daemon/sessions/attach.hpp"
#include "client/brain_requests.hpp"
#include "client/ipc.hpp"
#include "daemon/sessions/session_exit.hpp"
#include "daemon/session_fixture.hpp"
#include "support/wait.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
using wire::msg::AttachIntent;
using wire::msg::SubscribeOutcome;

namespace {

// Output the session prints before the reply is written lands in `seen`.
std::uint64_t spawn_ok(client::BrokerClient& c, const wire::msg::SpawnReq& req, std::vector<wire::Envelope>* seen = nullptr) {
  EXPECT_TRUE(send(c, req));
  auto sp = wait_for<wire::msg::Spawned>(c, 15000ms, seen);
  EXPECT_TRUE(sp);
  if (!sp) return 0;
  return wire::read_msg<wire::msg::Spawned>(sp->payload)->session_id;
}

SubscribeOutcome sub(client::BrokerClient& c, std::uint64_t id, AttachIntent intent, std::uint64_t gen, std::optional<std::string> by,
                     std::uint64_t from_seq = 0, std::vector<wire::Envelope>* seen = nullptr) {
  EXPECT_TRUE(subscribe(c, id, from_seq, intent, gen, std::move(by), std::nullopt, false));
  auto r = wait_for<wire::msg::SubscribedReply>(c, 5000ms, seen);
  EXPECT_TRUE(r);
  if (!r) return {};
  auto rep = wire::read_msg<wire::msg::SubscribedReply>(r->payload);
  EXPECT_TRUE(rep) << (rep ? "" : rep.error().text());
  return rep ? rep->outcome : SubscribeOutcome{};
}

bool attach_eventually(const std::function<bool()>& p, std::chrono::milliseconds limit = 30000ms) {
  return test::wait_until(p, limit);
}

}  // namespace

TEST_F(SessionBrokerTest, ViewerStartsWithTheSizeThenRepaintOrReplay) {
  auto a = client();
  std::vector<wire::Envelope> early;
  auto id = spawn_ok(a, shell("printf a; sleep 0.3; printf b; sleep 30"), &early);
  std::string text;
  for (auto& e : early)
    if (e.kind == wire::msg::OutputEvent::kind)
      if (auto o = output_of(e)) text += o->data;
  ASSERT_TRUE(text.find("ab") != std::string::npos || output_until(a, text, "ab")) << text;

  // From 0: the size, then one repaint at the newest seq.
  auto v = client();
  std::vector<wire::Envelope> seen;
  EXPECT_EQ(sub(v, id, AttachIntent::Viewer, 0, "v1", 0, &seen), SubscribeOutcome::viewer());
  auto size = take<wire::msg::SizeEvent>(v, seen);
  ASSERT_TRUE(size);
  auto se = wire::read_msg<wire::msg::SizeEvent>(size->payload);
  EXPECT_EQ(se->rows, 24);
  EXPECT_EQ(se->cols, 80);
  auto rep = take<wire::msg::OutputEvent>(v, seen);
  ASSERT_TRUE(rep);
  auto o = output_of(*rep);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->sync);
  EXPECT_NE(o->data.find("ab"), std::string::npos) << o->data;

  // From a seq the ring still holds: those chunks, live.
  auto l = client::list_sessions(a);
  ASSERT_TRUE(l);
  auto next = l->sessions.at(0).resume_seq;
  ASSERT_GE(next, 2u);
  auto w = client();
  seen.clear();
  EXPECT_EQ(sub(w, id, AttachIntent::Viewer, 0, std::nullopt, next - 1, &seen), SubscribeOutcome::viewer());
  ASSERT_TRUE(take<wire::msg::SizeEvent>(w, seen));
  auto replay = take<wire::msg::OutputEvent>(w, seen);
  ASSERT_TRUE(replay);
  o = output_of(*replay);
  EXPECT_FALSE(o->sync);
  EXPECT_EQ(o->seq, next - 1);
}

TEST_F(SessionBrokerTest, ControlLeaseDecisionsAndDisplacement) {
  auto dir = make_perch("ep-lease");
  auto a = client();
  auto id = spawn_ok(a, shell("sleep 30", "ep-lease"));
  auto driven_by = [&] { return store::info_json::read(dir)->driven_by; };

  auto alice = client();
  EXPECT_EQ(sub(alice, id, AttachIntent::Control, 5, "alice"), SubscribeOutcome::controller());
  EXPECT_EQ(driven_by(), "alice");
  EXPECT_TRUE(store::info_json::read(dir)->controlled);

  auto other = client();
  EXPECT_EQ(sub(other, id, AttachIntent::Control, 1, "bob"), SubscribeOutcome::busy_controlled("alice"));
  EXPECT_EQ(sub(other, id, AttachIntent::Control, 4, "alice"), SubscribeOutcome::busy_controlled("alice"));
  // A local requester meets a named owner: seated as a viewer.
  EXPECT_EQ(sub(other, id, AttachIntent::Control, 0, std::nullopt), SubscribeOutcome::viewer());

  auto bob = client();
  EXPECT_EQ(sub(bob, id, AttachIntent::Take, 0, "bob"), SubscribeOutcome::took_control());
  auto d = wait_for<wire::msg::DisplacedEvent>(alice);
  ASSERT_TRUE(d);
  EXPECT_EQ(wire::read_msg<wire::msg::DisplacedEvent>(d->payload)->by, "bob");
  EXPECT_EQ(driven_by(), "bob");

  auto carol = client();
  EXPECT_EQ(sub(carol, id, AttachIntent::Take, 7, "carol"), SubscribeOutcome::took_control());
  ASSERT_TRUE(wait_for<wire::msg::DisplacedEvent>(bob));
  // The same request again on the same connection changes nothing.
  EXPECT_EQ(sub(carol, id, AttachIntent::Take, 7, "carol"), SubscribeOutcome::controller());
  EXPECT_EQ(sub(other, id, AttachIntent::Control, 6, "carol"), SubscribeOutcome::busy_controlled("carol"));
  // A higher generation of the same owner takes over, and the old lease hears of it.
  auto carol2 = client();
  EXPECT_EQ(sub(carol2, id, AttachIntent::Control, 8, "carol"), SubscribeOutcome::controller());
  auto d2 = wait_for<wire::msg::DisplacedEvent>(carol);
  ASSERT_TRUE(d2);
  EXPECT_EQ(wire::read_msg<wire::msg::DisplacedEvent>(d2->payload)->by, "carol");

  // An unsubscribe naming another generation leaves the lease alone. The broker takes a
  // connection's requests in turn: once a later one is answered, the unsubscribe is done.
  ASSERT_TRUE(unsubscribe(carol2, id, 3));
  EXPECT_TRUE(subscribe(carol2, 999, 0, AttachIntent::Viewer, 0, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(wait_for<wire::msg::ErrorEvent>(carol2));
  EXPECT_EQ(driven_by(), "carol");
  // Unsubscribing without a generation releases it.
  ASSERT_TRUE(send(carol2, wire::msg::UnsubscribeReq{id, std::nullopt}));
  EXPECT_TRUE(attach_eventually([&] { return !store::info_json::read(dir)->controlled; }));
  EXPECT_FALSE(driven_by());

  ASSERT_TRUE(send<wire::msg::SubscribeReq>(other, proto::json::JsonValue(nlohmann::ordered_json::object())));
  auto e = wait_for<wire::msg::ErrorEvent>(other);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e).rfind("bad subscribe payload: ", 0), 0u) << message_of(*e);
  EXPECT_TRUE(subscribe(other, 999, 0, AttachIntent::Viewer, 0, std::nullopt, std::nullopt, false));
  e = wait_for<wire::msg::ErrorEvent>(other);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e), "no such session 999");
}

TEST_F(SessionBrokerTest, ThirtyThirdViewerIsRefused) {
  auto dir = make_perch("ep-cap");
  auto a = client();
  auto id = spawn_ok(a, shell("sleep 30", "ep-cap"));
  std::vector<client::BrokerClient> viewers;
  for (int i = 0; i < 32; ++i) {
    viewers.push_back(client());
    ASSERT_EQ(sub(viewers.back(), id, AttachIntent::Viewer, 0, "v" + std::to_string(i)), SubscribeOutcome::viewer());
  }
  EXPECT_EQ(store::info_json::read(dir)->viewer_count, 32u);
  auto late = client();
  EXPECT_EQ(sub(late, id, AttachIntent::Viewer, 0, "late"), SubscribeOutcome::busy_controlled("viewer cap reached"));
  EXPECT_EQ(store::info_json::read(dir)->viewer_count, 32u);
  {
    auto* r = row(id);
    ASSERT_NE(r, nullptr);
    auto g = sessionhost::repair_output_ring(*r->state);
    auto summary = sessionhost::attachment_summary(*r->state);
    EXPECT_EQ(summary.viewers.size(), 32u);
    EXPECT_TRUE(std::is_sorted(summary.viewers.begin(), summary.viewers.end()));
    EXPECT_TRUE(summary.controller_attached);
    EXPECT_FALSE(summary.controller_by);
  }
  viewers.clear();  // closing connections detaches their seats
  EXPECT_TRUE(attach_eventually([&] { return !store::info_json::read(dir)->viewer_count; }));
}

TEST_F(SessionBrokerTest, ExitReachesControllerAndViewers) {
  auto a = client();
  auto id = spawn_ok(a, shell("read x; exit 4"));
  auto v = client();
  EXPECT_EQ(sub(v, id, AttachIntent::Viewer, 0, "watcher"), SubscribeOutcome::viewer());
  ASSERT_TRUE(push_input(id, "go\n"));
  for (auto* c : {&a, &v}) {
    auto ex = wait_for<wire::msg::ExitEvent>(*c);
    ASSERT_TRUE(ex);
    EXPECT_EQ(wire::read_msg<wire::msg::ExitEvent>(ex->payload)->code, 4);
  }
}

TEST_F(SessionBrokerTest, ControllerThatNeverReadsIsRetired) {
  ::setenv("QEL_BRAIN_WRITE_DEADLINE_MS", "300", 1);
  auto before = sessionhost::stall_evicts().first;
  auto raw = client::ipc::dial_local_server(pipe_);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(client::ipc::write_envelope(
      *raw, wire::Envelope::make("spawn", wire::write_msg(shell("while :; do echo 0123456789abcdefghijklmnopqrstuvwxyz; done")))));
  bool evicted = attach_eventually([&] { return sessionhost::stall_evicts().first > before; }, 10000ms);
  ::unsetenv("QEL_BRAIN_WRITE_DEADLINE_MS");
  EXPECT_TRUE(evicted);
  // Its connection is retired and served to its end; the session goes on.
  EXPECT_TRUE(attach_eventually([&] { return broker_->live_connections() == 0; }));
  EXPECT_EQ(row_count(), 1u);
  auto c = client();
  auto stall = stall_evicts(c);  // no handler here: the broker answers with an error
  ASSERT_TRUE(stall);
  EXPECT_FALSE(*stall);
}

TEST_F(SessionBrokerTest, ViewerThatNeverReadsIsEvicted) {
  auto dir = make_perch("ep-slow");
  auto a = client();
  auto id = spawn_ok(a, shell("sleep 0.5; while :; do echo 0123456789abcdefghijklmnopqrstuvwxyz; done", "ep-slow"));
  auto raw = client::ipc::dial_local_server(pipe_);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(client::ipc::write_envelope(
      *raw, wire::Envelope::make("subscribe", wire::write_msg(wire::msg::SubscribeReq{
                                                  id, 0, AttachIntent::Viewer, std::string("slow"), 0, std::nullopt, false}))));
  EXPECT_TRUE(attach_eventually([&] { return store::info_json::read(dir)->viewer_count == 1u; }));
  EXPECT_TRUE(attach_eventually([&] { return !store::info_json::read(dir)->viewer_count; }, 10000ms));
  ASSERT_TRUE(client::teardown_session(a, id, ""));
}

namespace {

// A bounded connection over one end of a socket pair; the test reads the other.
struct ConnPair {
  std::shared_ptr<BoundedConn> conn;
  platform::LocalStream peer;
};
ConnPair conn_pair(std::chrono::milliseconds bound = 5000ms) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  platform::LocalStream ours{platform::Fd(fds[0])};
  return ConnPair{BoundedConn::make(ours, bound), platform::LocalStream{platform::Fd(fds[1])}};
}

bool until(const std::function<bool()>& p, std::chrono::milliseconds limit = 3000ms) {
  return test::wait_until(p, limit, 5ms);
}

}  // namespace

TEST(ControllerWriter, CursorFollowsDeliveredItems) {
  SessionState s(4, "", 24, 80, 4096);
  for (int i = 0; i < 10; ++i) sessionhost::push_output(s, "c" + std::to_string(i));
  auto p = conn_pair();
  s.controller_cursor->store(2);
  ASSERT_TRUE(sessionhost::attach_controller(s, p.conn, std::nullopt, 7, 0));
  // The replay of 7, 8 and 9 leaves the cursor at 10.
  EXPECT_TRUE(until([&] { return s.controller_cursor->load() == 10; }));
  for (std::uint64_t want = 7; want < 10; ++want) {
    auto f = client::ipc::read_envelope(p.peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(output_of(*f)->seq, want);
  }
  s.controller_cursor->store(11);
  ControllerItem live{ControllerItem::Kind::Live, 12, wire::msg::output_event(4, 12, "l")};
  ASSERT_EQ(s.controller->queue.try_send(live), platform::chan::SendResult::Sent);
  ASSERT_TRUE(client::ipc::read_envelope(p.peer));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.controller_cursor->load(), 11u);  // written, but not the seq the cursor waits for
  ControllerItem sync{ControllerItem::Kind::Sync, 12, wire::msg::output_sync_event(4, 12, "s")};
  ASSERT_EQ(s.controller->queue.try_send(sync), platform::chan::SendResult::Sent);
  ASSERT_TRUE(client::ipc::read_envelope(p.peer));
  EXPECT_TRUE(until([&] { return s.controller_cursor->load() == 13; }));
}

TEST(ControllerWriter, StalledLeaseIsEvictedAndCounted) {
  SessionState s(6, "", 24, 80, 4096);
  auto p = conn_pair();
  ASSERT_TRUE(sessionhost::attach_controller(s, p.conn, std::nullopt, 0, 0));
  auto now = MonoClock::now();
  EXPECT_FALSE(sessionhost::evict_stalled_controller(s, now, false));
  {
    std::lock_guard g(s.controller->blocked_since->mu);
    s.controller->blocked_since->since = now - broker::write_deadline();
  }
  auto before = sessionhost::stall_evicts().first;
  EXPECT_TRUE(sessionhost::evict_stalled_controller(s, now, false));
  EXPECT_FALSE(s.controller);
  EXPECT_EQ(sessionhost::stall_evicts().first, before + 1);
  EXPECT_GT(sessionhost::stall_evicts().second, 0u);
}

// The exit frame waits its turn in a full queue for a while, then is written straight
// to the connection; a closed queue sends it there at once.
TEST(ExitDelivery, AFullQueueFallsBackToADirectWriteOnceItsWaitIsOver) {
  // Long against the test's own wait for the call: a call that waits it out fails.
  constexpr auto kLong = std::chrono::minutes(2);
  using Queued = platform::chan::Receiver<wire::Envelope>::Wait;
  auto exit_env = wire::envelope_of(wire::msg::ExitEvent{1, 0});
  // Delivers on a thread of its own; false when it did not come back.
  auto delivered = [&](platform::chan::Sender<wire::Envelope>& tx, BoundedConn& conn, std::chrono::milliseconds wait) {
    auto d = std::async(std::launch::async, [&] { sessionhost::deliver_to_viewer(tx, exit_env, conn, wait); });
    return d.wait_for(60s) == std::future_status::ready;
  };

  {  // Full, and never drained: on the connection once the wait is over.
    auto p = conn_pair();
    auto [tx, rx] = platform::chan::bounded<wire::Envelope>(1);
    ASSERT_EQ(tx.try_send_value(wire::msg::output_event(1, 0, "stuck")), platform::chan::SendResult::Sent);
    ASSERT_TRUE(delivered(tx, *p.conn, 50ms));
    auto f = client::ipc::read_envelope(p.peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, wire::msg::ExitEvent::kind);
    std::optional<wire::Envelope> q = rx.try_recv();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->kind, wire::msg::OutputEvent::kind);
    EXPECT_FALSE(rx.try_recv()) << "the exit went straight to the connection, not to the queue";
  }
  {  // Full, then drained within the wait: the exit keeps its place behind the output.
    auto p = conn_pair();
    auto [tx, rx] = platform::chan::bounded<wire::Envelope>(1);
    ASSERT_EQ(tx.try_send_value(wire::msg::output_event(1, 0, "stuck")), platform::chan::SendResult::Sent);
    std::vector<std::string> drained;
    std::thread reader([&] {
      for (std::optional<wire::Envelope> e; drained.size() < 2;) {
        if (rx.recv_until(std::chrono::steady_clock::now() + 60s, e) != Queued::Item) return;
        drained.push_back(e->kind);
      }
    });
    ASSERT_TRUE(delivered(tx, *p.conn, kLong));
    reader.join();
    EXPECT_EQ(drained, (std::vector<std::string>{std::string(wire::msg::OutputEvent::kind), std::string(wire::msg::ExitEvent::kind)}));
  }
  {  // Closed: on the connection at once, however long the wait it was given.
    auto p = conn_pair();
    auto [tx, rx] = platform::chan::bounded<wire::Envelope>(1);
    rx.close();
    ASSERT_TRUE(delivered(tx, *p.conn, kLong)) << "it waited on a closed queue";
    auto f = client::ipc::read_envelope(p.peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, wire::msg::ExitEvent::kind);
  }
}
