// Which of a connection's streams sends next: urgent ones before the others, each kind
// taking turns from after the stream that sent last, none that has nothing to send (or
// that flow control holds) in the way of another; while others wait, one of their packets
// after every few urgent ones.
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
      s->written = 10;
      s->chunks.emplace_back(10, 0);
    }
    c.streams.emplace(r.id, std::move(s));
  }
  return held;
}

std::int64_t next(std::initializer_list<Row> rows, std::int64_t sent_last) {
  auto s = conn_of(rows, sent_last)->next_to_send();
  return s ? s->id : -1;
}

TEST(FlushOrder, UrgentStreamsGoFirstAndEachKindTakesTurns) {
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
