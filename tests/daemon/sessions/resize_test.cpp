// Resize: the request over a real broker, and the transition on a session state.
#include <gtest/gtest.h>

#include "daemon/sessions/attach.hpp"
#include "client/brain_requests.hpp"
#include "daemon/sessions/resize.hpp"
#include "daemon/session_fixture.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
using wire::msg::AttachIntent;

namespace {

// A viewer seat whose queue the test reads itself.
platform::chan::Receiver<wire::Envelope> resize_seat_viewer(SessionState& s) {
  auto [tx, rx] = platform::chan::bounded<wire::Envelope>(kViewerQueue);
  s.viewers.emplace(s.next_viewer_id++, ViewerSeat{std::move(tx), nullptr, std::nullopt,
                                                   std::make_shared<std::atomic<bool>>(false), nullptr});
  return std::move(rx);
}

platform::chan::Receiver<ControllerItem> resize_seat_controller(SessionState& s, std::size_t cap = kControllerQueue) {
  auto [tx, rx] = platform::chan::bounded<ControllerItem>(cap);
  ControllerLease l;
  l.queue = std::move(tx);
  l.last_handoff = MonoClock::now();
  l.blocked_since = std::make_shared<WriteMark>();
  l.revoked_by = std::make_shared<Revocation>();
  s.controller = std::move(l);
  return std::move(rx);
}

ResizeTransition begin(SessionState& s, std::uint16_t rows, std::uint16_t cols) {
  ResizeTransition t;
  t.epochs[0] = s.resize_generation;
  t.epochs[1] = s.resize_generation + 1;
  t.sizes[0] = {s.rows, s.cols};
  t.sizes[1] = {rows, cols};
  return t;
}

}  // namespace

TEST(ResizeTransition, HeldOutputReachesSinksOnlyInTheSyncRepaint) {
  SessionState s(9, "", 24, 80, 4096);
  auto viewer = resize_seat_viewer(s);
  auto ctl = resize_seat_controller(s);
  sessionhost::push_output(s, "before");
  ASSERT_TRUE(viewer.try_recv());
  ASSERT_TRUE(ctl.try_recv());

  s.resize_transition = begin(s, 30, 100);
  sessionhost::push_output(s, "old-geometry ");
  s.resize_transition->phase = 1;
  sessionhost::push_output(s, "new");
  EXPECT_FALSE(viewer.try_recv());
  EXPECT_FALSE(ctl.try_recv());
  EXPECT_EQ(s.next_seq, 3u);
  EXPECT_EQ(s.ring.size(), 3u);
  ASSERT_EQ(s.resize_transition->held.size(), 2u);  // one per geometry epoch
  EXPECT_EQ(s.resize_transition->held_range, std::make_pair(std::uint64_t{1}, std::uint64_t{2}));

  sessionhost::apply_resize(s, 30, 100);
  EXPECT_FALSE(s.resize_transition);
  EXPECT_EQ(s.resize_generation, 1u);
  EXPECT_EQ(s.rows, 30);
  EXPECT_EQ(s.presentation_floor, 3u);
  auto size = viewer.try_recv();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind, wire::msg::SizeEvent::kind);
  auto sync = viewer.try_recv();
  ASSERT_TRUE(sync);
  auto o = output_of(*sync);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->sync);
  EXPECT_EQ(o->seq, 2u);
  EXPECT_NE(o->data.find("beforeold-geometry new"), std::string::npos) << o->data;
  // The controller asked for the size: only the sync item reaches it.
  auto item = ctl.try_recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, ControllerItem::Kind::Sync);
  EXPECT_EQ(item->seq, 2u);
  EXPECT_FALSE(ctl.try_recv());

  // A resume below the new floor gets the repaint, not the ring.
  EXPECT_TRUE(sessionhost::resume_output(s, 1).repaint);
  EXPECT_FALSE(sessionhost::resume_output(s, 3).repaint);
}

TEST(ResizeTransition, NoOutputYetMeansNoSyncAndAbortKeepsTheOldSize) {
  SessionState s(1, "", 24, 80, 4096);
  auto viewer = resize_seat_viewer(s);
  s.resize_transition = begin(s, 10, 10);
  sessionhost::apply_resize(s, 10, 10);
  auto size = viewer.try_recv();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind, wire::msg::SizeEvent::kind);
  EXPECT_FALSE(viewer.try_recv());
  EXPECT_EQ(s.presentation_floor, 0u);

  sessionhost::push_output(s, "x");
  ASSERT_TRUE(viewer.try_recv());
  s.resize_transition = begin(s, 50, 50);
  s.resize_transition->phase = 1;
  sessionhost::push_output(s, "y");
  sessionhost::abort_resize_transition(s);
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(s.resize_generation, 1u);
  auto sync = viewer.try_recv();
  ASSERT_TRUE(sync);  // no size event on an abort, only the sync point
  EXPECT_TRUE(output_of(*sync)->sync);
  EXPECT_EQ(output_of(*sync)->seq, 1u);
  EXPECT_EQ(s.presentation_floor, 2u);
}

TEST(ResizeTransition, HoldBeyondItsCapIsCountedButKeptInTheRing) {
  SessionState s(1, "", 24, 80, 4096);
  s.resize_transition = begin(s, 24, 80);
  std::string chunk(8192, 'z');
  for (int i = 0; i < 130; ++i) sessionhost::push_output(s, chunk);
  EXPECT_EQ(s.resize_transition->held_bytes, 128u * 8192u);
  EXPECT_EQ(s.resize_transition->dropped_bytes, 2u * 8192u);
  EXPECT_EQ(s.ring.size(), 130u);
}

TEST_F(SessionBrokerTest, ResizeFromTheControllerReachesViewersAndTheChild) {
  auto a = client();
  ASSERT_TRUE(send(a, shell("read x; stty size; sleep 30")));
  auto sp = wait_for<wire::msg::Spawned>(a);
  ASSERT_TRUE(sp);
  auto id = wire::read_msg<wire::msg::Spawned>(sp->payload)->session_id;

  auto v = client();
  ASSERT_TRUE(subscribe(v, id, 0, AttachIntent::Viewer, 0, "v", std::nullopt, false));
  std::vector<wire::Envelope> seen;
  ASSERT_TRUE(wait_for<wire::msg::SubscribedReply>(v, 5000ms, &seen));
  ASSERT_TRUE(take<wire::msg::SizeEvent>(v, seen));

  ASSERT_TRUE(send(a, wire::msg::ResizeReq{id, 30, 100}));
  std::vector<wire::Envelope> before;
  auto size = wait_for<wire::msg::SizeEvent>(v, 5000ms, &before);
  ASSERT_TRUE(size);
  auto se = wire::read_msg<wire::msg::SizeEvent>(size->payload);
  EXPECT_EQ(se->rows, 30);
  EXPECT_EQ(se->cols, 100);
  for (auto& f : before) EXPECT_NE(f.kind, wire::msg::OutputEvent::kind);  // nothing was produced: no sync repaint

  // Viewers may not resize; nor may anyone for a session that does not exist.
  ASSERT_TRUE(send(v, wire::msg::ResizeReq{id, 10, 10}));
  auto e = wait_for<wire::msg::ErrorEvent>(v);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e), "resize is controller-exclusive: only the interactive controller may resize");
  ASSERT_TRUE(send(a, wire::msg::ResizeReq{77, 10, 10}));
  e = wait_for<wire::msg::ErrorEvent>(a);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e), "no such session 77");
  ASSERT_TRUE(send<wire::msg::ResizeReq>(a, proto::json::JsonValue(nlohmann::ordered_json::object())));
  e = wait_for<wire::msg::ErrorEvent>(a);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e).rfind("bad resize payload: ", 0), 0u);

  ASSERT_TRUE(push_input(id, "\n"));
  std::string text;
  EXPECT_TRUE(output_until(v, text, "30 100")) << text;
  {
    auto* r = row(id);
    ASSERT_NE(r, nullptr);
    auto g = sessionhost::repair_output_ring(*r->state);
    EXPECT_EQ(r->state->rows, 30);
    EXPECT_EQ(r->state->resize_generation, 1u);
  }

  // With output in the ring, the next resize ends in a sync repaint for every sink.
  ASSERT_TRUE(send(a, wire::msg::ResizeReq{id, 30, 100}));
  auto sync = wait_for<wire::msg::OutputEvent>(v);
  while (sync && !output_of(*sync)->sync) sync = wait_for<wire::msg::OutputEvent>(v);
  ASSERT_TRUE(sync);
  EXPECT_NE(output_of(*sync)->data.find("30 100"), std::string::npos);
  bool controller_synced = false;
  while (!controller_synced) {
    auto f = wait_for<wire::msg::OutputEvent>(a, 5000ms);
    ASSERT_TRUE(f);
    controller_synced = output_of(*f)->sync;
  }
}
