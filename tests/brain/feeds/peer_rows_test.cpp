// What a brain knows of its peers' notices, at the bounds each share is written to: what
// a peer holds and the rows taken as they were keep their newest 16384 (the oldest go),
// and the asks each way and the rows awaited from each writer stop at 4096 (the newest
// wait for the next list).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

}  // namespace peer_rows_test
}  // namespace
