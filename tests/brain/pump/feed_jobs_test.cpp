// The jobs of one peer's round, each standing alone: which run after a failure, what
// the round hears, and which failures are logged.
#include "brain/pump/feed_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {
namespace feed_jobs_test {

using namespace qel::brain::pump;
using qel::platform::IoError;
using qel::platform::IoKind;

const std::string kPeer(64, 'b');
const std::vector<std::string> kFeeds = {"registry", "notifications", "seals", "release", "sync"};

// Five feeds; `fails` maps a feed to the failure it meets this round.
struct Round {
  std::map<std::string, IoError> fails;
  std::vector<std::string> ran, logged;
  FeedFailures failures;

  qel::Result<void, IoError> run(const std::string& subnet = "ops") {
    ran.clear();
    std::vector<FeedJob> jobs;
    for (const auto& name : kFeeds)
      jobs.push_back({name, [this, &name]() -> qel::Result<void, IoError> {
                        ran.push_back(name);
                        if (auto f = fails.find(name); f != fails.end()) return std::unexpected(f->second);
                        return {};
                      }});
    return run_feed_jobs(jobs, kPeer, subnet, failures, [this](const std::string& l) { logged.push_back(l); });
  }
};

IoError err(std::string text, IoKind kind = IoKind::InvalidData) { return IoError{kind, 0, std::move(text)}; }

TEST(FeedJobs, AFailingFeedLeavesTheOthersRunningAndIsLoggedOnlyWhenItChanges) {
  Round r;
  r.fails.emplace("notifications", err("frame too large: 22674878 bytes"));
  for (int round = 0; round < 3; ++round) {
    auto done = r.run();
    EXPECT_TRUE(done) << "one feed's failure ends no round";
    EXPECT_EQ(r.ran, kFeeds) << "round " << round;
  }
  ASSERT_EQ(r.logged.size(), 1u) << "the same failure every round is said once";
  EXPECT_EQ(r.logged[0], "PUMP_FEED_FAIL:" + kPeer +
                             ":notifications subnet=ops: frame too large: 22674878 bytes (the other feeds go on)");
  EXPECT_TRUE(r.failures.failing(kPeer, "ops", "notifications"));
  EXPECT_FALSE(r.failures.failing(kPeer, "ops", "seals"));

  // The same feed failing in another subnet, or failing otherwise, is news.
  EXPECT_TRUE(r.run("dev"));
  r.fails["notifications"] = err("notif list: database is locked", IoKind::Other);
  EXPECT_TRUE(r.run());
  ASSERT_EQ(r.logged.size(), 3u);
  EXPECT_NE(r.logged[1].find("notifications subnet=dev: frame too large"), std::string::npos) << r.logged[1];
  EXPECT_NE(r.logged[2].find("notifications subnet=ops: notif list: database is locked"), std::string::npos)
      << r.logged[2];

  // Once it works again, that is said once too.
  r.fails.clear();
  EXPECT_TRUE(r.run());
  EXPECT_TRUE(r.run());
  ASSERT_EQ(r.logged.size(), 4u);
  EXPECT_EQ(r.logged[3], "PUMP_FEED_OK:" + kPeer + ":notifications subnet=ops: works again");
  EXPECT_FALSE(r.failures.failing(kPeer, "ops", "notifications"));
}

TEST(FeedJobs, WhatEndsTheRoundForThePeer) {
  // Every feed failing says the connection is gone: the round hears the first failure
  // (and drops the connection), and no feed logs a line of its own.
  Round gone;
  for (const auto& f : kFeeds) gone.fails.emplace(f, err("connection " + f + " closed", IoKind::NotConnected));
  auto all = gone.run();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text, "connection registry closed");
  EXPECT_EQ(gone.ran, kFeeds);
  EXPECT_TRUE(gone.logged.empty());

  // A payload refused before it left says nothing of the connection: the first failure
  // of one that went out is what the round hears, and if none went out the round goes on.
  Round refused;
  for (const auto& f : kFeeds) refused.fails.emplace(f, err(f + " too large", IoKind::InvalidInput));
  EXPECT_TRUE(refused.run());
  EXPECT_EQ(refused.logged.size(), kFeeds.size());
  refused.fails.at("seals") = err("connection closed", IoKind::Other);
  refused.fails.at("sync") = err("stream refused", IoKind::Other);
  auto lost = refused.run();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, "connection closed");

  // A broker that stopped answering ends it at once: nothing after runs.
  Round stuck;
  stuck.fails.emplace("seals", err("reply deadline elapsed", IoKind::TimedOut));
  auto late = stuck.run();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(IoKind::TimedOut));
  EXPECT_EQ(stuck.ran, (std::vector<std::string>{"registry", "notifications", "seals"}));

  // No job due: nothing to fail.
  FeedFailures none;
  EXPECT_TRUE(run_feed_jobs({}, kPeer, "ops", none, [](const std::string&) { FAIL(); }));
}

// A seat whose work failed rests 5 s, twice as long at each failure after, up to 300 s,
// and not at all once its work runs well again.
TEST(FeedJobs, AFailedSeatRestsLongerEachTimeAndNoLongerOnceMended) {
  using namespace std::chrono_literals;
  FeedBackoff rest;
  const auto t0 = FeedBackoff::Clock::time_point{} + 1h;
  EXPECT_FALSE(rest.resting(t0));
  EXPECT_FALSE(rest.mended());  // nothing had failed
  auto at = t0;
  for (auto wait : {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}) {
    rest.failed(at);
    EXPECT_TRUE(rest.resting(at + wait - 1ms)) << wait.count();
    EXPECT_FALSE(rest.resting(at + wait)) << wait.count();
    at += wait;
  }
  rest.failed(at);
  EXPECT_TRUE(rest.mended());
  EXPECT_FALSE(rest.resting(at));
  rest.failed(at);
  EXPECT_FALSE(rest.resting(at + 5s));  // begins again at 5 s
}

}  // namespace feed_jobs_test
}  // namespace
