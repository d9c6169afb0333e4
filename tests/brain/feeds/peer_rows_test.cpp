// What a brain knows of its peers' notices, at the bounds each share is written to: what
// a peer holds and the rows taken as they were keep their newest 16384 (the oldest go),
// and the asks each way and the rows awaited from each writer stop at 4096 (the newest
// wait for the next list).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brain/feeds/peer_rows.hpp"

namespace {
namespace peer_rows_test {

using namespace qel::brain::notif;

std::string row(std::size_t i) { return "w:" + std::to_string(i); }

// Past its bound the oldest row known goes, and only it; one heard or taken again is no
// new row and keeps its place.
TEST(PeerRows, WhatIsKnownKeepsItsNewestRowsAtItsBound) {
  struct Case {
    std::string name;
    std::function<void(PeerRows&, const std::string&)> put;
    std::function<bool(PeerRows&, const std::string&)> known;
    bool heard_again;  // the oldest heard once more before the row past the bound
  };
  const Case cases[] = {
      {"rows a peer holds", [](PeerRows& r, const std::string& id) { r.heard("p", id, false); },
       [](PeerRows& r, const std::string& id) { return r.holds("p", id, false); }, true},
      {"rows taken as they were", [](PeerRows& r, const std::string& id) { r.took(id, false); },
       [](PeerRows& r, const std::string& id) { return r.relayed(id, false); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRows rows;
    for (std::size_t i = 0; i < kRowsKnownPerPeer; ++i) c.put(rows, row(i));
    EXPECT_TRUE(c.known(rows, row(0))) << "at the bound nothing went";
    EXPECT_TRUE(c.known(rows, row(kRowsKnownPerPeer - 1)));
    if (c.heard_again) {
      c.put(rows, row(0));
      EXPECT_TRUE(c.known(rows, row(0))) << "heard again at the bound, it stays";
    }
    c.put(rows, row(kRowsKnownPerPeer));
    EXPECT_FALSE(c.known(rows, row(0))) << "one past it, the oldest went";
    EXPECT_TRUE(c.known(rows, row(1)));
    EXPECT_TRUE(c.known(rows, row(kRowsKnownPerPeer)));
  }
}

// Asks and awaited rows stop at their bound: past it a row waits for the next list, and
// once what was asked is taken there is room again.
TEST(PeerRows, AsksAndAwaitedRowsStopAtTheirBound) {
  struct Case {
    std::string name;
    // Whether the row was taken in.
    std::function<bool(PeerRows&, const std::string&)> put;
    // Everything taken in so far, given back to make room; none where a row stays until
    // it comes.
    std::function<std::vector<std::string>(PeerRows&)> take;
  };
  const Case cases[] = {
      {"rows asked of a peer",
       [](PeerRows& r, const std::string& id) {
         const auto before = r.asked_elsewhere("q", id);
         r.ask("p", id);
         return !before && r.asked_elsewhere("q", id);
       },
       [](PeerRows& r) { return r.take_asks("p"); }},
      {"rows a peer asked for",
       [](PeerRows& r, const std::string& id) {
         r.owe("p", {id});
         return true;  // told by what is taken
       },
       [](PeerRows& r) { return r.take_owed("p"); }},
      {"rows awaited from their writer", [](PeerRows& r, const std::string& id) { return r.awaits_from_writer(id); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRows rows;
    rows.connected("p");
    rows.connected("q");
    rows.connected("w");
    std::size_t in = 0;
    for (std::size_t i = 0; i < kAsksPerPeer; ++i) in += c.put(rows, row(i)) ? 1 : 0;
    EXPECT_EQ(in, kAsksPerPeer);
    const bool past = c.put(rows, row(kAsksPerPeer));
    if (!c.take) {
      EXPECT_FALSE(past) << "one past the bound is asked for instead";
      EXPECT_TRUE(rows.awaits_from_writer(row(0))) << "a row awaited already still is";
      continue;
    }
    auto taken = c.take(rows);
    EXPECT_EQ(taken.size(), kAsksPerPeer);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), row(kAsksPerPeer)), 0) << "one past the bound waits";
    EXPECT_TRUE(c.put(rows, row(kAsksPerPeer))) << "taken, they make room";
    EXPECT_EQ(c.take(rows), std::vector<std::string>{row(kAsksPerPeer)});
  }
}

// An ask that brings nothing ends: past its bound, drawn from how long the asked peer's
// answers take (the push period's pace before any came), the row is asked of the next
// member that lists it, or of the same one again where none other does; a long row still
// coming from the one asked keeps the ask. A row awaited from its writer is asked of a
// lister once the writer's bound passed.
TEST(PeerRows, AnAskThatBringsNothingIsAskedOfTheNextListerWithinItsBound) {
  using namespace std::chrono_literals;
  PeerRows rows;
  auto now = PeerRows::Clock::now();
  rows.set_clock([&] { return now; });
  rows.set_push_period(40s);
  for (const char* p : {"b", "c", "w"}) rows.connected(p);
  for (const char* p : {"b", "c"}) rows.reads_lists(p);
  EXPECT_EQ(rows.ask_bound("b"), kAskBoundPaces * 40s);
  rows.set_push_period(500ms);
  EXPECT_EQ(rows.ask_bound("b"), kAskBoundMin) << "never sooner than the least bound";
  rows.set_push_period(40s);

  // B answers one ask in 45 s: its pace.
  rows.heard("b", "x:0", false);
  rows.ask("b", "x:0");
  ASSERT_EQ(rows.take_asks("b"), std::vector<std::string>{"x:0"});
  now += 45s;
  rows.took("x:0", false, "b");
  EXPECT_EQ(rows.ask_bound("b"), kAskBoundPaces * 45s);

  // B lists a row C holds too, is asked and falls silent.
  for (const char* p : {"b", "c"}) rows.heard(p, "x:1", false);
  rows.ask("b", "x:1");
  ASSERT_EQ(rows.take_asks("b"), std::vector<std::string>{"x:1"});
  now += rows.ask_bound("b") - 1s;
  rows.moving("b");  // a long line from B still comes
  now += 2s;
  EXPECT_TRUE(rows.take_asks("c").empty()) << "B's row is on its way";
  EXPECT_TRUE(rows.asked_elsewhere("c", "x:1"));
  now += rows.ask_bound("b");
  EXPECT_EQ(rows.take_asks("c"), std::vector<std::string>{"x:1"}) << "past its bound, asked of C";
  EXPECT_FALSE(rows.asked_elsewhere("c", "x:1"));
  EXPECT_TRUE(rows.asked_elsewhere("b", "x:1"));

  // C falls silent too: asked of B, the next that lists it, once twice C's bound passed
  // (a row whose ask passed a bound already has the next one doubled).
  now += rows.ask_bound("c") + 1s;
  EXPECT_TRUE(rows.take_asks("b").empty()) << "the row's second ask has twice the bound";
  now += rows.ask_bound("c");
  EXPECT_EQ(rows.take_asks("b"), std::vector<std::string>{"x:1"});
  rows.took("x:1", false, "b");
  now += 10min;
  EXPECT_TRUE(rows.take_asks("b").empty());
  EXPECT_TRUE(rows.take_asks("c").empty()) << "come, it is asked no more";

  // Only C lists a row and falls silent: asked of C again.
  rows.heard("c", "x:3", false);
  rows.ask("c", "x:3");
  ASSERT_EQ(rows.take_asks("c"), std::vector<std::string>{"x:3"});
  now += rows.ask_bound("c") + 1s;
  EXPECT_TRUE(rows.take_asks("b").empty()) << "B never listed it";
  EXPECT_EQ(rows.take_asks("c"), std::vector<std::string>{"x:3"});
  rows.took("x:3", false, "c");

  // Awaited from its writer, which sends nothing: asked of a lister that holds it.
  rows.heard("c", "w:9", false);
  EXPECT_TRUE(rows.awaits_from_writer("w:9"));
  now += kAwaitBound - 1s;
  EXPECT_TRUE(rows.take_asks("c").empty());
  now += 2s;
  EXPECT_EQ(rows.take_asks("c"), std::vector<std::string>{"w:9"});
  rows.took("w:9", false, "c");

  // Asks given back by a push that did not carry them wait to go, without a bound.
  rows.heard("b", "x:2", false);
  rows.ask("b", "x:2");
  auto taken = rows.take_asks("b");
  ASSERT_EQ(taken, std::vector<std::string>{"x:2"});
  rows.asks_back("b", taken);
  now += 1h;
  EXPECT_TRUE(rows.take_asks("c").empty()) << "an ask that never went has no bound to pass";
  EXPECT_EQ(rows.take_asks("b"), std::vector<std::string>{"x:2"});

}

// What a peer asked for is on its way from the push that took it until that push ends:
// the same ask come again meanwhile owes nothing more, so the row is not sent whole
// twice; once it went the peer may ask again, and what did not go is owed again.
TEST(PeerRows, ARowOnItsWayToAPeerIsNotOwedAgainUntilThePushEnds) {
  PeerRows rows;
  rows.owe("b", {"x:1", "x:2"});
  const auto taken = rows.take_owed("b");
  ASSERT_EQ(taken, (std::vector<std::string>{"x:1", "x:2"}));
  rows.owe("b", {"x:1", "x:3"});
  EXPECT_TRUE(rows.answers_due("b"));
  EXPECT_EQ(rows.take_owed("b"), std::vector<std::string>{"x:3"}) << "x:1 is on its way";
  rows.answered("b", {"x:3"});
  rows.owe_again("b", taken);  // that push failed
  EXPECT_EQ(rows.take_owed("b"), (std::vector<std::string>{"x:1", "x:2"}));
  rows.answered("b", {"x:1", "x:2"});
  rows.owe("b", {"x:1"});
  EXPECT_EQ(rows.take_owed("b"), std::vector<std::string>{"x:1"}) << "gone, it may be asked again";
}

// A row relayed to a peer that reads no lists goes from one member first: each member
// but the peer and the writer has its own place for that peer, the same on all of them,
// and waits a step per place before its own and one more.
TEST(PeerRows, EachMemberHasItsOwnTurnToRelayToAPeerThatReadsNoLists) {
  using namespace std::chrono_literals;
  const std::vector<std::string> members{"m1", "m2", "m3", "old", "writer"};
  std::set<std::chrono::steady_clock::duration> turns;
  for (const auto& self : {"m1", "m2", "m3"}) {
    const auto t = relay_turn(self, "old", "writer", members, 4s);
    EXPECT_GE(t, 4s);
    EXPECT_LE(t, 12s);
    EXPECT_EQ(t % 4s, 0s);
    turns.insert(t);
    EXPECT_EQ(relay_turn(self, "old", "writer", members, 4s), t) << "the same each time";
  }
  EXPECT_EQ(turns.size(), 3u) << "no two members share a turn";
  EXPECT_EQ(relay_turn("m1", "old", "writer", {}, 4s), 4s) << "a member the roster lacks goes first";
}

}  // namespace peer_rows_test
}  // namespace
