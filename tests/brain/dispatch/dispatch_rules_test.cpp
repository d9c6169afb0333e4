// What the dispatch worker does with a stream after each serve, the breaker's windows,
// and which listed rows a poll starts.
#include <gtest/gtest.h>

#include "brain/dispatch/dispatch_worker.hpp"
#include "brain/dispatch/outcome.hpp"
#include "brain/dispatch/web_seats.hpp"

namespace {

using namespace std::chrono_literals;
using qel::brain::Failed;
using qel::brain::Served;
using qel::brain::Unknown;
using qel::brain::WorkerOutcome;
using qel::brain::dispatch::Mono;
using qel::brain::dispatch::next_stream_entry;
using qel::brain::dispatch::StreamEntry;
using S = StreamEntry::State;

constexpr std::uint8_t kRegistry = 4, kWan = 3, kWeb = 16, kUnclassified = 18;

TEST(NextStreamEntry, FollowsTheRetryAndBudgetTable) {
  const Mono now{};
  struct Case {
    WorkerOutcome outcome;
    std::uint8_t kind;
    std::uint32_t attempt;
    std::uint64_t window;
    StreamEntry want;
    bool retire;
  };
  const Failed busy{"net-stream-subscribe: subscriber busy"};
  const Failed other{"connection reset"};
  const std::vector<Case> cases{
      {Served{"wan feed: 1 record(s)"}, kWan, 2, 0, {S::Done, 2, {}}, false},
      // A kind this brain does not know stays with the broker, unanswered.
      {Unknown{}, kRegistry, 0, 0, {S::Done, 0, {}}, false},
      {Unknown{}, kWan, 0, 0, {S::Done, 0, {}}, false},
      // Busy peers of other kinds are waited out for ever, each time after the window.
      {busy, kWan, 7, 8, {S::RetryAt, 7, now + 8s}, false},
      {Failed{"stream 3 lease canceled (subscriber poisoned)"}, kUnclassified, 0, 2, {S::RetryAt, 0, now + 2s}, false},
      {busy, kRegistry, 0, 2, {S::RetryAt, 1, now + 2s}, false},
      {busy, kRegistry, 1, 4, {S::RetryAt, 2, now + 4s}, false},
      {busy, kRegistry, 2, 8, {S::Done, 2, {}}, true},
      {other, kWan, 0, 0, {S::RetryAt, 1, now + 500ms}, false},
      {other, kWan, 1, 0, {S::RetryAt, 2, now + 1s}, false},
      // The budget spent ("opener not pinned yet" three times, say): retired for good.
      {Failed{"stream 9: opener not pinned yet"}, kUnclassified, 2, 0, {S::Done, 2, {}}, true},
      {other, kWan, 2, 0, {S::Done, 2, {}}, true},
      {other, kRegistry, 2, 0, {S::Done, 2, {}}, true},
      // A web answer whose requester stopped it is served once: final, no strike.
      {Failed{"stream stopped by peer"}, kWeb, 0, 0, {S::Done, 0, {}}, true},
      {busy, kWeb, 0, 2, {S::Done, 0, {}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = next_stream_entry(c.outcome, c.kind, c.attempt, now, c.window);
    EXPECT_EQ(got.entry, c.want) << "case " << i;
    EXPECT_EQ(got.retire_terminally, c.retire) << "case " << i;
  }
}

TEST(RetireEvent, SaysWhyARowWentAndWhetherAnythingBringsItBack) {
  using qel::brain::dispatch::retire_detail;
  using qel::brain::dispatch::retire_event;
  struct Case {
    std::uint8_t kind;
    std::string_view event, detail;
  };
  const std::vector<Case> cases{
      {kUnclassified, "strike-retire", "budget=3 row retired terminal; nothing of it is held"},
      {kRegistry, "oneway-strike-retire", "budget=3 row retired terminal; next advertisement round recovers"},
      {kWeb, "web-final", "row retired terminal; a web answer is served once"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retire_event(c.kind), c.event) << c.event;
    EXPECT_EQ(retire_detail(c.kind), c.detail) << c.event;
  }
}

TEST(Breaker, WindowsGrowToThirtySecondsAndAServeClearsThem) {
  qel::brain::dispatch::Breaker b;
  const Mono t{};
  EXPECT_FALSE(b.tripped(t));
  std::vector<std::uint64_t> windows;
  for (int i = 0; i < 6; ++i) windows.push_back(b.trip(t, 1, 9, 0, 2));
  EXPECT_EQ(windows, (std::vector<std::uint64_t>{2, 4, 8, 16, 30, 30}));
  EXPECT_TRUE(b.tripped(t + 29s));
  EXPECT_FALSE(b.tripped(t + 30s));
  // The strikes outlive the window; only a reset brings the next window back to 2 s.
  EXPECT_EQ(b.trip(t + 31s, 1, 9, 0, 2), 30u);
  b.reset();
  EXPECT_FALSE(b.tripped(t + 31s));
  EXPECT_EQ(b.trip(t + 31s, 1, 9, 0, 2), 2u);
}

TEST(OutcomeDebug, QuotesTheTextWithEscapes) {
  EXPECT_EQ(qel::brain::outcome_debug(Served{"wan feed: 2 record(s)"}), "Served(\"wan feed: 2 record(s)\")");
  EXPECT_EQ(qel::brain::outcome_debug(Failed{"say \"hi\"\\\n"}), "Failed(\"say \\\"hi\\\"\\\\\\n\")");
  EXPECT_EQ(qel::brain::outcome_debug(Unknown{}), "Unknown");
  EXPECT_EQ(qel::brain::family_name(3), "WanMsg");
  EXPECT_EQ(qel::brain::family_name(17), "Unknown");
  EXPECT_EQ(qel::brain::family_name(18), "unclassified");
}

qel::wire::msg::NetStreamInfo row(std::uint64_t id, std::uint64_t next_seq = 1, bool local = false) {
  qel::wire::msg::NetStreamInfo r;
  r.stream_id = id;
  r.conn_id = 1;
  r.remote_id_hex = std::string(64, 'a');
  r.next_seq = next_seq;
  r.initiated_locally = local;
  return r;
}

std::vector<std::uint64_t> ids(const std::vector<qel::wire::msg::NetStreamInfo>& rows) {
  std::vector<std::uint64_t> out;
  for (auto& r : rows) out.push_back(r.stream_id);
  return out;
}

TEST(PickRows, SkipsOwnAndEmptyStreamsAndNeverStartsOneTwice) {
  qel::brain::dispatch::WorkerState st;
  const Mono t{};
  auto first = qel::brain::dispatch::pick_rows(st, {row(1), row(2, 0), row(3, 4, true), row(4)}, t);
  EXPECT_EQ(ids(first), (std::vector<std::uint64_t>{1, 4}));
  // Still being served: listed again, not started again.
  st.in_flight = 2;
  EXPECT_TRUE(qel::brain::dispatch::pick_rows(st, {row(1), row(4)}, t).empty());
}

TEST(PickRows, CapsStreamThreadsAtEight) {
  qel::brain::dispatch::WorkerState st;
  std::vector<qel::wire::msg::NetStreamInfo> rows;
  for (std::uint64_t i = 1; i <= 10; ++i) rows.push_back(row(i));
  auto started = qel::brain::dispatch::pick_rows(st, rows, Mono{});
  EXPECT_EQ(started.size(), 8u);
  // One returns from serving: the ninth row starts at the next poll, not the tenth too.
  st.in_flight = 7;
  {
    std::lock_guard lk(st.table_mu);
    st.table[1] = StreamEntry{S::Done, 0, {}};
  }
  EXPECT_EQ(ids(qel::brain::dispatch::pick_rows(st, rows, Mono{})), (std::vector<std::uint64_t>{9}));
}

TEST(PickRows, RetriesWhenDueAndForgetsStreamsNoLongerListed) {
  qel::brain::dispatch::WorkerState st;
  const Mono t{};
  {
    std::lock_guard lk(st.table_mu);
    st.table[5] = StreamEntry{S::RetryAt, 1, t + 500ms};
    st.table[6] = StreamEntry{S::Done, 0, {}};
    st.table[7] = StreamEntry{S::InFlight, 0, {}};
  }
  EXPECT_TRUE(qel::brain::dispatch::pick_rows(st, {row(5), row(6)}, t + 499ms).empty());
  EXPECT_EQ(ids(qel::brain::dispatch::pick_rows(st, {row(5), row(6)}, t + 500ms)), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(st.table[5].attempt, 1u);
  // 6 is gone from the broker's list: its entry goes; 7 is still being served and stays.
  (void)qel::brain::dispatch::pick_rows(st, {row(5)}, t + 1s);
  EXPECT_FALSE(st.table.contains(6));
  EXPECT_TRUE(st.table.contains(7));
}

TEST(WebSeats, BoundAllAnswersAndEachNodesShare) {
  qel::brain::dispatch::WebSeats seats(5, 3);
  std::vector<qel::brain::dispatch::WebSeats::Seat> held;
  // node, whether a seat is given
  const std::vector<std::pair<std::string, bool>> takes{
      {"a", true}, {"a", true}, {"a", true}, {"a", false}, {"c", true}, {"d", true}, {"c", false},
  };
  for (std::size_t i = 0; i < takes.size(); ++i) {
    auto s = seats.take(takes[i].first);
    EXPECT_EQ(s.has_value(), takes[i].second) << "take " << i;
    if (s) held.push_back(std::move(*s));
  }
  EXPECT_EQ(seats.held(), 5u);
  EXPECT_EQ(seats.held_by("a"), 3u);
  // One of a's answers ends: a may take its seat again, and then every seat is held.
  held.erase(held.begin());
  EXPECT_EQ(seats.held_by("a"), 2u);
  auto again = seats.take("a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(seats.take("c"));
  // The rest end (the moved-from seats among them give nothing back twice).
  held.clear();
  EXPECT_EQ(seats.held(), 1u);
  EXPECT_EQ(seats.held_by("c"), 0u);
}

TEST(PickRows, WebAnswersInTheirSeatsLeaveTheSlotsToOtherKinds) {
  using qel::brain::dispatch::seat_web_answer;
  qel::brain::dispatch::WorkerState st;
  std::vector<qel::wire::msg::NetStreamInfo> rows;
  for (std::uint64_t i = 1; i <= 17; ++i) rows.push_back(row(i));
  auto started = qel::brain::dispatch::pick_rows(st, rows, Mono{});
  ASSERT_EQ(started.size(), qel::brain::dispatch::max_in_flight);
  st.in_flight = started.size();
  // All eight turn out to be downloads for node a, each seated as the worker's threads do.
  const std::string a(64, 'a'), c(64, 'c');
  std::vector<qel::brain::dispatch::WebSeats::Seat> seats;
  for (std::size_t i = 0; i < started.size(); ++i) {
    auto s = seat_web_answer(st, a);
    ASSERT_TRUE(s) << i;
    seats.push_back(std::move(*s));
  }
  EXPECT_EQ(st.in_flight.load(), 0u);
  // The slots are free again for messages and the rest while the downloads run.
  EXPECT_EQ(ids(qel::brain::dispatch::pick_rows(st, rows, Mono{})),
            (std::vector<std::uint64_t>{9, 10, 11, 12, 13, 14, 15, 16}));
  st.in_flight = 8;
  // Past a's share a download keeps no seat and its slot; another node's is seated.
  EXPECT_FALSE(seat_web_answer(st, a));
  EXPECT_EQ(st.in_flight.load(), 8u);
  EXPECT_TRUE(seat_web_answer(st, c));
  EXPECT_EQ(st.in_flight.load(), 7u);
}

TEST(EndpointOf, ReadsTheKindsOwnFieldWhenItIsAText) {
  namespace pj = qel::proto::json;
  auto v = [](const char* t) { return *pj::parse_value(t); };
  using qel::brain::dispatch::endpoint_of;
  EXPECT_EQ(endpoint_of(3, v(R"({"target":"beta","op_id":"1"})")), "beta");
  EXPECT_EQ(endpoint_of(3, v(R"({"target":"","op_id":"1"})")), std::nullopt);
  EXPECT_EQ(endpoint_of(5, v(R"({"kind":"request","session_id":1,"endpoint_id":"e"})")), "e");
  EXPECT_EQ(endpoint_of(6, v(R"({"kind":"request","endpoint":7,"event":"wake"})")), std::nullopt);
  EXPECT_EQ(endpoint_of(7, v(R"({"kind":"request","owner":"o","shell_ref":"s"})")), "o");
  EXPECT_EQ(endpoint_of(12, v(R"({"kind":"presence","target":"t"})")), std::nullopt);
}

}  // namespace
