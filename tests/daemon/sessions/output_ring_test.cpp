// The session output state: numbering, trimming, the resume rule, viewer eviction,
// the controller's drop rule and the ring check after a poisoned lock.
#include <gtest/gtest.h>

#include <stdexcept>

#include "daemon/sessions/output_ring.hpp"
#include "term/screen/session_screen.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"

using namespace qel;
using namespace qel::daemon;

namespace {

platform::chan::Receiver<wire::Envelope> seat_viewer(SessionState& s, std::shared_ptr<std::atomic<bool>>* evicted = nullptr) {
  auto [tx, rx] = platform::chan::bounded<wire::Envelope>(kViewerQueue);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (evicted) *evicted = flag;
  s.viewers.emplace(s.next_viewer_id++, ViewerSeat{std::move(tx), nullptr, std::nullopt, flag, nullptr});
  return std::move(rx);
}

platform::chan::Receiver<ControllerItem> seat_controller(SessionState& s, std::size_t cap) {
  auto [tx, rx] = platform::chan::bounded<ControllerItem>(cap);
  ControllerLease l;
  l.queue = std::move(tx);
  l.last_handoff = MonoClock::now();
  s.controller = std::move(l);
  return std::move(rx);
}

std::uint64_t seq_of(const wire::Envelope& e) { return wire::read_msg<wire::msg::OutputEvent>(e.payload)->seq; }

}  // namespace

TEST(OutputRing, SeqsStartAtZeroAndTheRingKeepsTheNewest) {
  SessionState s(1, "", 24, 80, 4096);
  for (int i = 0; i < 4100; ++i) sessionhost::push_output(s, "c" + std::to_string(i));
  EXPECT_EQ(s.next_seq, 4100u);
  ASSERT_EQ(s.ring.size(), 4096u);
  EXPECT_EQ(s.ring.front().seq, 4u);
  EXPECT_EQ(s.ring.back().seq, 4099u);

  // A resume from a point older than the ring replays what is left.
  auto r = sessionhost::resume_output(s, 2);
  EXPECT_FALSE(r.repaint);
  ASSERT_EQ(r.chunks.size(), 4096u);
  EXPECT_EQ(r.chunks.front().first, 4u);
  EXPECT_EQ(r.chunks.front().second, "c4");
  EXPECT_TRUE(sessionhost::resume_output(s, 4100).chunks.empty());
}

TEST(OutputRing, ResumeRuleChoosesRepaintOrReplay) {
  SessionState s(1, "", 24, 80, 4096);
  auto none = sessionhost::resume_output(s, 0);
  EXPECT_FALSE(none.repaint);
  EXPECT_TRUE(none.chunks.empty());

  sessionhost::push_output(s, "hi");
  auto first = sessionhost::resume_output(s, 0);  // from 0: a repaint at seq 0, not a replay
  ASSERT_TRUE(first.repaint);
  ASSERT_EQ(first.chunks.size(), 1u);
  EXPECT_EQ(first.chunks[0].first, 0u);
  EXPECT_EQ(first.chunks[0].second, "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Hhi\x1b[0m\x1b[r\x1b[?25h\x1b[1;3H");

  sessionhost::push_output(s, "a");
  sessionhost::push_output(s, "b");
  s.presentation_floor = 2;
  EXPECT_TRUE(sessionhost::resume_output(s, 1).repaint);  // below the floor
  auto r = sessionhost::resume_output(s, 2);
  EXPECT_FALSE(r.repaint);
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].second, "b");
}

TEST(OutputRing, SlowViewerIsEvictedAndOthersKeepTheirSeats) {
  SessionState s(3, "", 24, 80, 4096);
  std::shared_ptr<std::atomic<bool>> slow_flag;
  auto slow = seat_viewer(s, &slow_flag);
  auto fast = seat_viewer(s);
  for (int i = 0; i < 256; ++i) {
    sessionhost::push_output(s, "x");
    ASSERT_TRUE(fast.try_recv());
  }
  EXPECT_EQ(s.viewers.size(), 2u);
  sessionhost::push_output(s, "overflow");
  EXPECT_EQ(s.viewers.size(), 1u);
  EXPECT_TRUE(slow_flag->load());
  auto last = fast.try_recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(seq_of(*last), 256u);
  // The evicted seat's queue is closed once its events are drained.
  std::size_t drained = 0;
  while (slow.recv()) ++drained;
  EXPECT_EQ(drained, 256u);
}

TEST(OutputRing, ControllerDropRule) {
  struct Case {
    const char* name;
    std::size_t cap;
    bool close_receiver;
    std::chrono::seconds since_handoff;
    bool drop;
  };
  const Case cases[] = {
      {"accepted", 4, false, std::chrono::seconds(9), false},
      {"full but handed off recently", 0, false, std::chrono::seconds(4), false},
      {"full for five seconds", 0, false, std::chrono::seconds(5), true},
      {"closed", 4, true, std::chrono::seconds(0), true},
  };
  for (const auto& c : cases) {
    SessionState s(1, "", 24, 80, 4096);
    auto rx = seat_controller(s, c.cap);
    s.controller->last_handoff = MonoClock::now() - c.since_handoff;
    if (c.close_receiver) rx.close();
    s.controller_epoch->store(7);
    auto r = sessionhost::push_output(s, "data");
    EXPECT_EQ(r.drop_controller, c.drop) << c.name;
    EXPECT_EQ(r.epoch, 7u) << c.name;
    EXPECT_EQ(s.ring.size(), 1u) << c.name;  // recorded whatever the controller did
  }
}

TEST(OutputRing, ControllerItemsCarryTheirSeqs) {
  SessionState s(5, "", 24, 80, 4096);
  auto rx = seat_controller(s, 16);
  sessionhost::push_output(s, "one");
  sessionhost::push_output(s, "two");
  auto a = rx.try_recv();
  auto b = rx.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, ControllerItem::Kind::Live);
  EXPECT_EQ(a->seq, 0u);
  EXPECT_EQ(b->seq, 1u);
  EXPECT_EQ(a->event.kind, "output");
}

TEST(OutputRing, PoisonedLockRepairsOnlyATornRing) {
  SessionState s(11, "", 24, 80, 4096);
  try {
    auto g = sessionhost::repair_output_ring(s);
    sessionhost::push_output(s, "a");
    sessionhost::push_output(s, "b");
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  {
    auto g = sessionhost::repair_output_ring(s);
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(s.ring.size(), 2u);  // consistent: kept
    s.ring.back().seq = s.next_seq;  // newest seq not below next_seq: torn
  }
  {
    auto g = sessionhost::repair_output_ring(s);
    EXPECT_TRUE(s.ring.empty());
    EXPECT_EQ(s.next_seq, 2u);
  }
  sessionhost::push_output(s, "c");
  EXPECT_EQ(s.ring.front().seq, 2u);
}

TEST(SessionScreen, RepaintsTextCursorTitleAndErasure) {
  auto fresh = term::screen::session::make_terminal(5, 20);
  EXPECT_EQ(fresh->render_repaint(), "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[0m\x1b[r\x1b[?25h\x1b[1;1H");

  auto s = term::screen::session::make_terminal(5, 20);
  s->feed("line1\r\nline2");
  EXPECT_EQ(s->cursor(), std::make_pair(std::uint16_t{1}, std::uint16_t{5}));
  s->feed("\x1b[1;3H\x1b[K");
  auto cap = s->feed_capture("\x1b]2;t\x07\x07\x1b[?25l");
  EXPECT_EQ(cap, "\x07");  // the title is kept by the screen and comes with the repaint
  EXPECT_EQ(s->render_repaint(),
            "\x1b[?1049l\x1b]2;t\x07\x1b[0m\x1b[2J\x1b[H\x1b[1;1Hli\x1b[2;1Hline2\x1b[0m\x1b[r\x1b[?25l\x1b[1;3H");

  // Text past the last column wraps, and past the last row scrolls.
  auto w = term::screen::session::make_terminal(2, 3);
  w->feed("abcdefg");
  EXPECT_EQ(w->render_repaint(), "\x1b[?1049l\x1b[0m\x1b[2J\x1b[H\x1b[1;1Hdef\x1b[2;1Hg\x1b[0m\x1b[r\x1b[?25h\x1b[2;2H");
  w->resize(0, 0);
  EXPECT_EQ(w->cursor(), std::make_pair(std::uint16_t{0}, std::uint16_t{0}));
}

TEST(Chan, BoundedQueueReportsFullAndClosed) {
  auto [tx, rx] = platform::chan::bounded<int>(2);
  EXPECT_EQ(tx.try_send_value(1), platform::chan::SendResult::Sent);
  EXPECT_EQ(tx.try_send_value(2), platform::chan::SendResult::Sent);
  int three = 3;
  EXPECT_EQ(tx.try_send(three), platform::chan::SendResult::Full);
  EXPECT_EQ(three, 3);  // left with the caller
  auto copy = tx;
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  copy.reset();  // the last sender: the rest drains, then the channel ends
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto [tx2, rx2] = platform::chan::bounded<int>(2);
  rx2.close();
  EXPECT_EQ(tx2.try_send_value(1), platform::chan::SendResult::Closed);
}
