// Which of a connection's streams sends next: urgent ones before the others, the urgent
// one with the least left to send first, each kind taking turns among equals from after
// the stream that sent last, none that has nothing to send (or that flow control holds)
// in the way of another; while others wait, one of their packets after every few urgent
// ones.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "net/quic/core.hpp"

namespace qel::net::quic::detail {
namespace {

struct Row {
  std::int64_t id;
  bool urgent = false;
  bool pending = true;
  bool blocked = false;
  std::uint64_t left = 10;  // bytes written and not yet handed on
};

std::shared_ptr<ConnCore> conn_of(std::initializer_list<Row> rows, std::int64_t sent_last) {
  auto held = std::make_shared<ConnCore>();
  auto& c = *held;
  c.sent_last = sent_last;
  for (const auto& r : rows) {
    auto s = std::make_shared<StreamCore>();
    s->id = r.id;
    s->urgent = r.urgent;
    c.had_urgent = c.had_urgent || r.urgent;
    s->blocked = r.blocked;
    if (r.pending) {
      s->written = r.left;
      s->chunks.emplace_back(r.left, 0);
    }
    c.streams.emplace(r.id, std::move(s));
  }
  return held;
}

std::int64_t next(std::initializer_list<Row> rows, std::int64_t sent_last) {
  auto s = conn_of(rows, sent_last)->next_to_send();
  return s ? s->id : -1;
}

TEST(FlushOrder, UrgentStreamsGoFirstTheLeastLeftFirstAndEachKindTakesTurns) {
  struct Case {
    std::string what;
    std::initializer_list<Row> rows;
    std::int64_t sent_last;
    std::int64_t want;
  };
  const Case cases[] = {
      {"bulk alone takes turns after the last", {{0}, {4}, {8}}, 4, 8},
      {"bulk alone wraps around", {{0}, {4}, {8}}, 8, 0},
      {"an urgent stream goes before bulk after the last", {{0}, {4}, {8, true}, {12}}, 0, 8},
      {"an urgent stream goes before bulk, wrapping", {{0, true}, {4}, {8}}, 4, 0},
      {"urgent streams take turns", {{0, true}, {4}, {8, true}}, 0, 8},
      {"urgent streams take turns, wrapping", {{0, true}, {4}, {8, true}}, 8, 0},
      {"an urgent stream with nothing to send is passed", {{0}, {4, true, false}, {8}}, 0, 8},
      {"an urgent stream flow control holds is passed", {{0}, {4, true, true, true}, {8}}, 0, 8},
      {"nothing to send", {{0, false, false}, {4, true, false}}, 0, -1},
      {"the urgent stream with least left goes first", {{0, true, true, false, 1'000'000}, {4}, {8, true, true, false, 22}}, 8, 8},
      {"the least left goes first, wrapping", {{0, true, true, false, 22}, {4}, {8, true, true, false, 900}}, 0, 0},
      {"the least left held by flow control is passed", {{0, true, true, false, 900}, {8, true, true, true, 22}}, 0, 0},
      {"bulk does not count as urgent however little it has", {{0, false, true, false, 1}, {8, true, true, false, 900}}, 8, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(next(c.rows, c.sent_last), c.want) << c.what;
}

// Packet after packet, an urgent stream beside two others sends kUrgentTurns of each
// kUrgentTurns + 1, the others taking turns with the rest; alone it sends them all.
TEST(FlushOrder, WhileOthersWaitTheyKeepASharePastAnUrgentStream) {
  auto c = conn_of({{0}, {4, true}, {8}}, -1);
  std::string order;
  for (int i = 0; i < 2 * (kUrgentTurns + 1); ++i) {
    auto s = c->next_to_send();
    ASSERT_TRUE(s);
    order += s->urgent ? "u" : std::to_string(s->id);
    c->sent_last = s->id;
  }
  const std::string turns(kUrgentTurns, 'u');
  EXPECT_EQ(order, turns + "0" + turns + "8");
  auto alone = conn_of({{0, false, false}, {4, true}}, -1);
  for (int i = 0; i < 2 * (kUrgentTurns + 1); ++i) {
    auto s = alone->next_to_send();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, 4);
  }
}

}  // namespace
}  // namespace qel::net::quic::detail
