// Which streams a peer's lanes take, how many of them one peer and all peers hold, and
// how the streams that await a lane come back to the worker's slots.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "brain/dispatch/dispatch_worker.hpp"
#include "brain/dispatch/peer_lanes.hpp"
#include "wire/mesh/cross_node.hpp"

namespace peer_lanes_test {

using qel::brain::dispatch::Lane;
using qel::brain::dispatch::lane_of;
using qel::brain::dispatch::Mono;
using qel::brain::dispatch::PeerLanes;
using qel::brain::dispatch::Seat;
using qel::brain::dispatch::StreamEntry;
using K = qel::wire::StreamKind;

std::uint8_t k(K kind) { return static_cast<std::uint8_t>(kind); }

TEST(LaneOf, PagesAndFeedsGoInLanesAndMessagesAndShortAsksStayInSlots) {
  const std::vector<std::pair<K, Lane>> table{
      {K::Notif, Lane::Bulk},     {K::Sync, Lane::Bulk},       {K::DigestPull, Lane::Bulk}, {K::Update, Lane::Bulk},
      {K::Registry, Lane::Feed},  {K::Seal, Lane::Feed},       {K::WanMsg, Lane::Slot},     {K::Presence, Lane::Slot},
      {K::Rest, Lane::Slot},      {K::Attach, Lane::Slot},     {K::Fork, Lane::Slot},       {K::Knock, Lane::Slot},
      {K::Answer, Lane::Slot},    {K::Redeem, Lane::Slot},     {K::ShellLink, Lane::Slot},  {K::ServeProbe, Lane::Slot},
      {K::Web, Lane::Slot},       {K::Unknown, Lane::Slot},
  };
  for (auto [kind, lane] : table) EXPECT_EQ(lane_of(k(kind)), lane) << qel::wire::stream_kind_name(kind);
  EXPECT_EQ(lane_of(18), Lane::Slot);
}

TEST(PeerLanes, EachPeerHoldsItsShareAndAPeerHoldingNoneIsAlwaysGivenOne) {
  // 5 lanes in all, 3 for one peer, 2 of them bulk.
  PeerLanes lanes(5, 3, 2);
  std::vector<Seat> held;
  // peer, lane, whether a lane is given
  const std::vector<std::tuple<std::string, Lane, bool>> takes{
      {"a", Lane::Bulk, true},  {"a", Lane::Bulk, true},  {"a", Lane::Bulk, false},  // a's bulk share
      {"a", Lane::Feed, true},  {"a", Lane::Feed, false},                           // a's whole share
      {"b", Lane::Bulk, true},  {"b", Lane::Feed, true},                            // every lane taken
      {"c", Lane::Bulk, true},                                                      // c held none
      {"c", Lane::Feed, false}, {"b", Lane::Feed, false}, {"d", Lane::Feed, true},
      {"a", Lane::Slot, false},
  };
  for (std::size_t i = 0; i < takes.size(); ++i) {
    const auto& [peer, lane, given] = takes[i];
    EXPECT_EQ(lanes.room(peer, lane) > 0, given) << "take " << i;
    auto s = lanes.take(peer, lane);
    EXPECT_EQ(s.has_value(), given) << "take " << i;
    if (s) held.push_back(std::move(*s));
  }
  EXPECT_EQ(lanes.held(), 7u);
  EXPECT_EQ(lanes.held_by("a"), 3u);
  EXPECT_EQ(lanes.room("c", Lane::Feed), 0u);
  // Three streams end (a's two bulk ones and its feed): the pool is 4 of 5, so one more.
  held.erase(held.begin(), held.begin() + 3);
  EXPECT_EQ(lanes.held_by("a"), 0u);
  EXPECT_EQ(lanes.room("b", Lane::Feed), 1u);
  EXPECT_EQ(lanes.room("a", Lane::Bulk), 1u);
  auto more = lanes.take("b", Lane::Feed);
  ASSERT_TRUE(more);
  EXPECT_FALSE(lanes.take("c", Lane::Bulk));
  // a holds none again: it gets one whatever the others hold.
  EXPECT_TRUE(lanes.take("a", Lane::Bulk));
  held.clear();
  EXPECT_EQ(lanes.held(), 1u);
  EXPECT_EQ(lanes.held_by("b"), 1u);
}

// The lanes the dispatcher holds, at their own bounds: a peer holds 4, at most 3 of them
// bulk; all peers 32; a peer holding none is given one past them.
TEST(PeerLanes, AtTheirOwnBoundsAPeerHoldsFourThreeOfThemBulkAndAllPeersThirtyTwo) {
  using qel::brain::dispatch::bulk_lanes_per_peer;
  using qel::brain::dispatch::lanes_per_peer;
  using qel::brain::dispatch::peer_lanes_max;
  ASSERT_EQ(std::tuple(lanes_per_peer, bulk_lanes_per_peer, peer_lanes_max), std::tuple(4u, 3u, 32u));
  PeerLanes lanes;
  std::vector<Seat> held;
  const auto peer = [](std::size_t i) { return "p" + std::to_string(i); };
  for (std::size_t i = 0; i < peer_lanes_max / lanes_per_peer; ++i) {
    for (std::size_t b = 0; b < bulk_lanes_per_peer; ++b) {
      auto s = lanes.take(peer(i), Lane::Bulk);
      ASSERT_TRUE(s) << peer(i) << " bulk " << b;
      held.push_back(std::move(*s));
    }
    EXPECT_FALSE(lanes.take(peer(i), Lane::Bulk)) << peer(i) << ": a bulk lane past its share";
    auto feed = lanes.take(peer(i), Lane::Feed);
    ASSERT_TRUE(feed) << peer(i) << ": its feeds always have one";
    held.push_back(std::move(*feed));
    EXPECT_FALSE(lanes.take(peer(i), Lane::Feed)) << peer(i) << ": a fifth lane";
  }
  EXPECT_EQ(lanes.held(), peer_lanes_max);
  // Every lane is held: a peer holding some waits, one holding none is given one.
  EXPECT_EQ(lanes.room(peer(0), Lane::Feed), 0u);
  EXPECT_EQ(lanes.room("new", Lane::Bulk), 1u);
  auto past = lanes.take("new", Lane::Bulk);
  ASSERT_TRUE(past);
  EXPECT_FALSE(lanes.take("new", Lane::Feed));
  EXPECT_EQ(lanes.held(), peer_lanes_max + 1);
}

qel::wire::msg::NetStreamInfo row(std::uint64_t id, const std::string& peer) {
  qel::wire::msg::NetStreamInfo r;
  r.stream_id = id;
  r.conn_id = 1;
  r.remote_id_hex = peer;
  r.next_seq = 1;
  return r;
}

std::vector<std::uint64_t> ids(const std::vector<qel::wire::msg::NetStreamInfo>& rows) {
  std::vector<std::uint64_t> out;
  for (auto& r : rows) out.push_back(r.stream_id);
  return out;
}

// As the worker's threads do it: eight streams of one peer start, each a page of
// notices, and each seated or set to await a lane.
TEST(PickRows, PagesOfOnePeerHoldItsLanesAndLeaveTheSlotsToMessages) {
  using qel::brain::dispatch::pick_rows;
  using qel::brain::dispatch::seat_for;
  qel::brain::dispatch::WorkerState st;
  const std::string a(64, 'a'), c(64, 'c');
  std::vector<qel::wire::msg::NetStreamInfo> rows;
  for (std::uint64_t i = 1; i <= 8; ++i) rows.push_back(row(i, a));
  auto started = pick_rows(st, rows, Mono{});
  ASSERT_EQ(started.size(), qel::brain::dispatch::max_in_flight);
  st.in_flight = started.size();
  std::vector<Seat> pages;
  for (auto& r : started) {
    auto s = seat_for(st, k(K::Notif), a);
    std::lock_guard lk(st.table_mu);
    if (s) {
      pages.push_back(std::move(*s));
    } else {
      --st.in_flight;
      st.table[r.stream_id] = StreamEntry{StreamEntry::State::AwaitsLane, 0, {}, k(K::Notif)};
    }
  }
  ASSERT_EQ(pages.size(), qel::brain::dispatch::bulk_lanes_per_peer);
  EXPECT_EQ(st.in_flight.load(), 0u);

  // a's message, c's page and a's registry rows each start; a's waiting pages do not.
  rows.push_back(row(9, a));
  rows.push_back(row(10, c));
  rows.push_back(row(11, a));
  EXPECT_EQ(ids(pick_rows(st, rows, Mono{})), (std::vector<std::uint64_t>{9, 10, 11}));
  EXPECT_FALSE(qel::brain::dispatch::quiet_until(st, Mono{}));
  {
    std::lock_guard lk(st.table_mu);
    for (std::uint64_t id : {9, 10}) st.table[id] = StreamEntry{StreamEntry::State::Done, 0, {}};
  }
  // a's registry rows still find a lane of a's, and give back the slot.
  st.in_flight = 1;
  auto feed = seat_for(st, k(K::Registry), a);
  ASSERT_TRUE(feed);
  EXPECT_EQ(st.in_flight.load(), 0u);
  // Two of a's pages end: two of its waiting ones start, not all five.
  pages.erase(pages.begin(), pages.begin() + 2);
  EXPECT_EQ(ids(pick_rows(st, rows, Mono{})), (std::vector<std::uint64_t>{4, 5}));
}

}  // namespace peer_lanes_test
