// The presence hub: numbering, the kept history, its one seat and the busy rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/host/fake_sink.hpp"
#include "net/host/ledger.hpp"
#include "net/host/seats.hpp"

using namespace qel;
using namespace qel::net::nethost;
using namespace qel::net::nethost::testing;
using namespace std::chrono_literals;
namespace msg = qel::wire::msg;

namespace {

// A wrong kind fails the test but doesn't stop the loop, so that envelope's payload is still read.
// Order is kept: index i of the result is the i-th envelope given.
std::vector<msg::NetPresenceEvent> events_of(const std::vector<wire::Envelope>& envs) {
  std::vector<msg::NetPresenceEvent> out;
  for (auto& e : envs) {
    EXPECT_EQ(e.kind, "net-presence-event");
    out.push_back(wire::read_payload<msg::NetPresenceEvent>(e).value());
  }
  return out;
}

TEST(Presence, NumbersFromZeroAndKeepsTheLatest4096) {
  TaskGroup tasks;
  PresenceHub hub(tasks);
  // Numbers run from 0 to 4096, one more than the history keeps, so number 0 falls out and 1
  // becomes the front. The connection id is always one above the number, so mixing up the two
  // would show.
  for (int i = 0; i < 4097; ++i) hub.publish_bare("connected", static_cast<std::uint64_t>(i + 1), "ab");
  auto h = hub.history();
  ASSERT_EQ(h.size(), 4096u);
  EXPECT_EQ(h.front().seq, 1u);
  EXPECT_EQ(h.back().seq, 4096u);
  EXPECT_EQ(hub.next_seq(), 4097u);
  EXPECT_FALSE(hub.seat_taken());
}

TEST(Presence, ReplayFromASeqThenLiveEvents) {
  TaskGroup tasks;
  PresenceHub hub(tasks);
  hub.publish_bare("connected", 1, "aa");
  hub.publish_bare("disconnected", 1, "aa");
  hub.publish_dial_failed("bb", "stage=alpn: connect failed: no alpn",
                          proto::json::JsonValue(nlohmann::ordered_json{{"id", "bb"}, {"addrs", nlohmann::ordered_json::array()}}));
  auto sink = std::make_shared<FakeSink>();
  // The history holds 0, 1 and 2 here. Attaching from 1 replays 1 and 2, and the event published
  // next takes number 3, so three envelopes come and 0 does not.
  ASSERT_TRUE(hub.attach(sink, 1));
  hub.publish_bare("connected", 2, "cc");
  // Writing happens on a task of the group, so the test waits; it stops here if fewer come, as the
  // checks below index three events.
  ASSERT_TRUE(sink->wait_count(3));
  auto ev = events_of(sink->got());
  EXPECT_EQ(ev[0].seq, 1u);
  EXPECT_EQ(ev[0].change, "disconnected");
  EXPECT_FALSE(ev[0].reason);
  EXPECT_TRUE(ev[0].remote_addr.get().is_null());
  EXPECT_EQ(ev[1].change, "dial-failed");
  // A failed dial has no connection, so its id is 0.
  EXPECT_EQ(ev[1].conn_id, 0u);
  EXPECT_EQ(ev[1].reason, "stage=alpn: connect failed: no alpn");
  EXPECT_EQ(ev[1].remote_addr.get().value("id", ""), "bb");
  EXPECT_EQ(ev[2].seq, 3u);
  EXPECT_EQ(sink->lines().front(), "presence-sub-attach from_seq=1");
  // The null address is left out of the written record.
  EXPECT_FALSE(sink->got()[0].payload.get().contains("remote_addr"));
  // The writer stays with an open seat to wait for live events; closing the seat lets it end, and
  // the group can then go idle.
  hub.close_seat();
  ASSERT_TRUE(tasks.wait_idle(10s));
}

TEST(Presence, OverflowHaltsTheSeatAndTheEventStaysForTheNextSubscriber) {
  TaskGroup tasks;
  PresenceHub hub(tasks);
  auto slow = std::make_shared<FakeSink>();
  // Stalled before attaching, so that the writer can't drain even the first event.
  slow->stall(true);
  ASSERT_TRUE(hub.attach(slow, 0));
  // Counts the events published, so the last one's number is n - 1. The limit of 3000 only keeps
  // the loop from running forever if the seat is never lost.
  int n = 0;
  while (hub.seat_taken() && n < 3000) hub.publish_bare("connected", static_cast<std::uint64_t>(++n), "aa");
  EXPECT_FALSE(hub.seat_taken());
  // At most a full queue, one event the writer has already taken out, and the one that finds no
  // room.
  EXPECT_LE(n, static_cast<int>(kSeatQueue) + 2);
  slow->stall(false);
  EXPECT_TRUE(slow->wait_line("presence-sub-halt reason=Overflow"));
  auto next = std::make_shared<FakeSink>();
  // The event that overflowed the queue was still numbered and put in the history, so a replay
  // from n - 1 yields just that one.
  ASSERT_TRUE(hub.attach(next, static_cast<std::uint64_t>(n - 1)));
  ASSERT_TRUE(next->wait_count(1));
  EXPECT_EQ(events_of(next->got()).front().seq, static_cast<std::uint64_t>(n - 1));
  hub.close_seat();
  ASSERT_TRUE(tasks.wait_idle(10s));
}

TEST(Presence, AFailingWriterIsBusyUntilItEndsThenDisplaced) {
  TaskGroup tasks;
  PresenceHub hub(tasks);
  hub.publish_bare("connected", 1, "aa");
  auto broken = std::make_shared<FakeSink>();
  broken->fail(true);
  ASSERT_TRUE(hub.attach(broken, 0));
  ASSERT_TRUE(broken->wait_line("stream-sub-writer-poison replay write failed"));
  // The failure is logged before the writer ends, so waiting for the line alone could leave the
  // seat still busy at the next attach.
  ASSERT_TRUE(tasks.wait_idle(10s));
  // The writer ended, so the seat no longer counts as busy.
  auto next = std::make_shared<FakeSink>();
  ASSERT_TRUE(hub.attach(next, 0));
  ASSERT_TRUE(next->wait_count(1));
  hub.drop_for(broken->key());
  EXPECT_TRUE(hub.seat_taken()) << "dropping another connection leaves the seat";
  hub.drop_for(next->key());
  EXPECT_FALSE(hub.seat_taken());
  ASSERT_TRUE(tasks.wait_idle(10s));
}

TEST(Presence, BusyRuleRefusesOnlyAFailedWriterStillEndingOfAnotherConnection) {
  TaskGroup tasks;
  PresenceHub hub(tasks);
  hub.publish_bare("connected", 1, "aa");
  // The writer's write failed and it is still logging that, so it has not ended.
  auto ending = std::make_shared<FakeSink>();
  ending->fail(true);
  // Holds the writer inside its log call after the line can be seen, which keeps the seat busy for
  // as long as the test needs instead of by luck of timing.
  ending->stall_log(true);
  ASSERT_TRUE(hub.attach(ending, 0));
  ASSERT_TRUE(ending->wait_line("stream-sub-writer-poison replay write failed"));
  auto other = std::make_shared<FakeSink>();
  auto refused = hub.attach(other, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HostError::Kind::WouldBlock);
  EXPECT_EQ(refused.error().message, "presence subscriber busy: prior subscriber still draining");
  EXPECT_TRUE(other->lines().empty()) << "a refused attach logs nothing";
  // The same connection may take its own seat back at once.
  ending->fail(false);
  // Writes work again before this attach, so the new writer's replay gets through while the old
  // one is still held in its log call.
  ASSERT_TRUE(hub.attach(ending, 0));
  ending->stall_log(false);
  ASSERT_TRUE(ending->wait_count(1));
  // A healthy seat of another connection is displaced without a word.
  ASSERT_TRUE(hub.attach(other, 0));
  ASSERT_TRUE(other->wait_count(1));
  hub.close_seat();
  ASSERT_TRUE(tasks.wait_idle(10s));
}

TEST(OpLedgers, KeysAreMinterAndOpIdAndGoWithTheirIds) {
  OpLedger l;
  l.record(msg::Minter::Cli, 7, 3);
  l.record(msg::Minter::Pump, 7, 4);
  l.record(msg::Minter::Cli, 8, 3);
  EXPECT_EQ(l.get(msg::Minter::Cli, 7), 3u);
  EXPECT_EQ(l.get(msg::Minter::Pump, 7), 4u);
  EXPECT_FALSE(l.get(msg::Minter::Legacy, 7));
  l.record(msg::Minter::Cli, 7, 5);  // overwrites
  EXPECT_EQ(l.get(msg::Minter::Cli, 7), 5u);
  // Cli 7 was moved from id 3 to 5 above, so only Cli 8 still points at 3 and goes; Cli 7 and Pump
  // 7 remain.
  l.forget_id(3, "it ended");
  EXPECT_FALSE(l.get(msg::Minter::Cli, 8));
  EXPECT_EQ(l.size(), 2u);
  // A forgotten op keeps why, the newest of them up to the bound; one never held has none.
  EXPECT_EQ(l.ended(msg::Minter::Cli, 8), "it ended");
  EXPECT_FALSE(l.ended(msg::Minter::Cli, 7)) << "still held";
  EXPECT_FALSE(l.ended(msg::Minter::Cli, 9)) << "never held";
  // Each op is its own id, from 100 up, clear of the held ids 4 and 5. This adds exactly
  // kEndedKept reasons after Cli 8's, so one has to go.
  for (std::uint64_t op = 100; op < 100 + OpLedger::kEndedKept; ++op) {
    l.record(msg::Minter::Pump, op, op);
    l.forget_id(op, "it was retired");
  }
  EXPECT_FALSE(l.ended(msg::Minter::Cli, 8)) << "the oldest goes past the bound";
  EXPECT_EQ(l.ended(msg::Minter::Pump, 100), "it was retired");
  EXPECT_EQ(l.ended(msg::Minter::Pump, 99 + OpLedger::kEndedKept), "it was retired");
  // Reasons kept for ended ops don't count towards the size.
  EXPECT_EQ(l.size(), 2u);
}

}  // namespace
