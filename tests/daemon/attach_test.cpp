// Attach over a real broker: viewer seats and their first output, the control lease
// decisions, displacement, unsubscribe, and clients that stop reading.
#include <gtest/gtest.h>

#include "daemon/attach.hpp"
#include "daemon/brain_requests.hpp"
#include "daemon/ipc.hpp"
#include "session_fixture.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
using wire::msg::SubscribeOutcome;

namespace {

std::uint64_t spawn_ok(Brain& c, const wire::msg::SpawnReq& req) {
  EXPECT_TRUE(c.send_request("spawn", wire::write_msg(req)));
  auto sp = wait_kind(c, "spawned");
  EXPECT_TRUE(sp);
  if (!sp) return 0;
  return wire::read_msg<wire::msg::Spawned>(sp->payload)->session_id;
}

SubscribeOutcome sub(Brain& c, std::uint64_t id, AttachIntent intent, std::uint64_t gen, std::optional<std::string> by,
                     std::uint64_t from_seq = 0, std::vector<wire::Envelope>* seen = nullptr) {
  EXPECT_TRUE(subscribe(c, id, from_seq, intent, gen, std::move(by), std::nullopt, false));
  auto r = wait_kind(c, "subscribed", 5000ms, seen);
  EXPECT_TRUE(r);
  if (!r) return {};
  auto rep = wire::read_msg<wire::msg::SubscribedReply>(r->payload);
  EXPECT_TRUE(rep) << (rep ? "" : rep.error().text());
  return rep ? rep->outcome : SubscribeOutcome{};
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

}  // namespace

TEST_F(SessionBrokerTest, ViewerStartsWithTheSizeThenRepaintOrReplay) {
  auto a = client();
  auto id = spawn_ok(a, shell("printf a; sleep 0.3; printf b; sleep 30"));
  std::string text;
  ASSERT_TRUE(output_until(a, text, "ab")) << text;

  // From 0: the size, then one repaint at the newest seq.
  auto v = client();
  std::vector<wire::Envelope> seen;
  EXPECT_EQ(sub(v, id, AttachIntent::Viewer, 0, "v1", 0, &seen), SubscribeOutcome::viewer());
  auto size = take_kind(v, seen, "size");
  ASSERT_TRUE(size);
  auto se = wire::read_msg<wire::msg::SizeEvent>(size->payload);
  EXPECT_EQ(se->rows, 24);
  EXPECT_EQ(se->cols, 80);
  auto rep = take_kind(v, seen, "output");
  ASSERT_TRUE(rep);
  auto o = output_of(*rep);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->sync);
  EXPECT_NE(o->data.find("ab"), std::string::npos) << o->data;

  // From a seq the ring still holds: those chunks, live.
  auto l = list_sessions(a);
  ASSERT_TRUE(l);
  auto next = l->sessions.at(0).resume_seq;
  ASSERT_GE(next, 2u);
  auto w = client();
  seen.clear();
  EXPECT_EQ(sub(w, id, AttachIntent::Viewer, 0, std::nullopt, next - 1, &seen), SubscribeOutcome::viewer());
  ASSERT_TRUE(take_kind(w, seen, "size"));
  auto replay = take_kind(w, seen, "output");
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
  auto d = wait_kind(alice, "displaced");
  ASSERT_TRUE(d);
  EXPECT_EQ(wire::read_msg<wire::msg::DisplacedEvent>(d->payload)->by, "bob");
  EXPECT_EQ(driven_by(), "bob");

  auto carol = client();
  EXPECT_EQ(sub(carol, id, AttachIntent::Take, 7, "carol"), SubscribeOutcome::took_control());
  ASSERT_TRUE(wait_kind(bob, "displaced"));
  // The same request again on the same connection changes nothing.
  EXPECT_EQ(sub(carol, id, AttachIntent::Take, 7, "carol"), SubscribeOutcome::controller());
  EXPECT_EQ(sub(other, id, AttachIntent::Control, 6, "carol"), SubscribeOutcome::busy_controlled("carol"));
  // A higher generation of the same owner takes over, and the old lease hears of it.
  auto carol2 = client();
  EXPECT_EQ(sub(carol2, id, AttachIntent::Control, 8, "carol"), SubscribeOutcome::controller());
  auto d2 = wait_kind(carol, "displaced");
  ASSERT_TRUE(d2);
  EXPECT_EQ(wire::read_msg<wire::msg::DisplacedEvent>(d2->payload)->by, "carol");

  // An unsubscribe naming another generation leaves the lease alone.
  ASSERT_TRUE(unsubscribe(carol2, id, 3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(driven_by(), "carol");
  // Unsubscribing without a generation releases it.
  ASSERT_TRUE(carol2.send_request("unsubscribe", wire::write_msg(wire::msg::UnsubscribeReq{id, std::nullopt})));
  EXPECT_TRUE(eventually([&] { return !store::info_json::read(dir)->controlled; }));
  EXPECT_FALSE(driven_by());

  ASSERT_TRUE(other.send_request("subscribe", proto::json::JsonValue(nlohmann::ordered_json::object())));
  auto e = wait_kind(other, "error");
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e).rfind("bad subscribe payload: ", 0), 0u) << message_of(*e);
  EXPECT_TRUE(subscribe(other, 999, 0, AttachIntent::Viewer, 0, std::nullopt, std::nullopt, false));
  e = wait_kind(other, "error");
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e), "no such session 999");
}

TEST_F(SessionBrokerTest, ThirtyThirdViewerIsRefused) {
  auto dir = make_perch("ep-cap");
  auto a = client();
  auto id = spawn_ok(a, shell("sleep 30", "ep-cap"));
  std::vector<Brain> viewers;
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
    auto g = broker::repair_output_ring(*r->state);
    auto summary = broker::attachment_summary(*r->state);
    EXPECT_EQ(summary.viewers.size(), 32u);
    EXPECT_TRUE(std::is_sorted(summary.viewers.begin(), summary.viewers.end()));
    EXPECT_TRUE(summary.controller_attached);
    EXPECT_FALSE(summary.controller_by);
  }
  viewers.clear();  // closing connections detaches their seats
  EXPECT_TRUE(eventually([&] { return !store::info_json::read(dir)->viewer_count; }));
}

TEST_F(SessionBrokerTest, ExitReachesControllerAndViewers) {
  auto a = client();
  auto id = spawn_ok(a, shell("read x; exit 4"));
  auto v = client();
  EXPECT_EQ(sub(v, id, AttachIntent::Viewer, 0, "watcher"), SubscribeOutcome::viewer());
  ASSERT_TRUE(push_input(id, "go\n"));
  for (auto* c : {&a, &v}) {
    auto ex = wait_kind(*c, "exit");
    ASSERT_TRUE(ex);
    EXPECT_EQ(wire::read_msg<wire::msg::ExitEvent>(ex->payload)->code, 4);
  }
}

TEST_F(SessionBrokerTest, ControllerThatNeverReadsIsRetired) {
  ::setenv("QEL_BRAIN_WRITE_DEADLINE_MS", "300", 1);
  auto before = broker::stall_evicts().first;
  auto raw = ipc::dial_local_server(pipe_);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(ipc::write_envelope(
      *raw, wire::Envelope::make("spawn", wire::write_msg(shell("while :; do echo 0123456789abcdefghijklmnopqrstuvwxyz; done")))));
  bool evicted = eventually([&] { return broker::stall_evicts().first > before; }, 10000ms);
  ::unsetenv("QEL_BRAIN_WRITE_DEADLINE_MS");
  EXPECT_TRUE(evicted);
  // Its connection is retired and served to its end; the session goes on.
  EXPECT_TRUE(eventually([&] { return broker_->live_connections() == 0; }));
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
  auto raw = ipc::dial_local_server(pipe_);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(ipc::write_envelope(
      *raw, wire::Envelope::make("subscribe", wire::write_msg(wire::msg::SubscribeReq{
                                                  id, 0, AttachIntent::Viewer, std::string("slow"), 0, std::nullopt, false}))));
  EXPECT_TRUE(eventually([&] { return store::info_json::read(dir)->viewer_count == 1u; }));
  EXPECT_TRUE(eventually([&] { return !store::info_json::read(dir)->viewer_count; }, 10000ms));
  ASSERT_TRUE(teardown_session(a, id, ""));
}
