/*
 * Drives the health record of the pump with made-up clock values, so the times at which conditions
 * began can be checked exactly. Targets, connected peers, failures and offline nodes are set by
 * separate functions on one PumpHealth, and the counts and since times are derived from them. The
 * targets come first, because live peers, failures and offline nodes count only for ids among
 * them.
 */
#include "net/pump/health.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qel::net::pump {
namespace {

using Ids = std::vector<std::string>;

TEST(PumpHealth, SinceTimesMarkWhenAConditionBegan) {
  PumpHealth h;
  // The ids arrive unsorted and with "a" twice. They are kept sorted and unique, so the total is 3
  // and not 4.
  set_targets(h, Ids{"c", "a", "b", "a"}, 100);
  EXPECT_EQ(h.targets, (Ids{"a", "b", "c"}));
  EXPECT_EQ(h.peers_total, 3u);
  EXPECT_FALSE(h.any_fail_since_ms);

  EXPECT_TRUE(note_failure(h, "a", "submit", {}, 200));
  EXPECT_EQ(h.any_fail_since_ms, 200u);
  EXPECT_FALSE(h.all_fail_since_ms);
  EXPECT_TRUE(note_failure(h, "b", "address-resolution", {}, 300));
  refresh(h, 350);
  EXPECT_EQ(h.any_fail_since_ms, 200u);  // kept through refreshes
  EXPECT_FALSE(h.all_fail_since_ms);
  EXPECT_TRUE(note_failure(h, "c", "submit", {}, 400));
  // The time is 400, when the last of the three targets began to fail, and not 200, when the first
  // did.
  EXPECT_EQ(h.all_fail_since_ms, 400u);
  EXPECT_EQ(h.any_fail_since_ms, 200u);

  // The same reason again is no news and changes no time; a new reason is news.
  EXPECT_FALSE(note_failure(h, "c", "submit", {}, 500));
  EXPECT_EQ(h.all_fail_since_ms, 400u);
  EXPECT_TRUE(note_failure(h, "c", "dial", {}, 600));
  EXPECT_EQ(h.failing.at("c"), "dial");

  // A live target ends the all-fail condition at once.
  EXPECT_FALSE(note_failure(h, "c", "dial", Ids{"a"}, 700));
  EXPECT_EQ(h.live_peers, 1u);
  EXPECT_FALSE(h.all_fail_since_ms);
  EXPECT_EQ(h.any_fail_since_ms, 200u);

  // Dropping a target drops its failure; the times are recomputed without it.
  set_targets(h, Ids{"d"}, 800);
  EXPECT_TRUE(h.failing.empty());
  EXPECT_FALSE(h.any_fail_since_ms);
  EXPECT_EQ(h.live_peers, 0u);
  // "a" stays connected though it is no longer a target, so it is listed here but not counted as
  // live.
  EXPECT_EQ(h.connected, (Ids{"a"}));
}

TEST(PumpHealth, EmptyTargetsClearEverythingDerived) {
  PumpHealth h;
  set_targets(h, Ids{"a", "b"}, 1);
  note_failure(h, "a", "submit", Ids{"b"}, 2);
  set_node_offline(h, Ids{"a"}, 3);
  set_targets(h, Ids{}, 4);
  EXPECT_EQ(h.peers_total, 0u);
  EXPECT_EQ(h.live_peers, 0u);
  EXPECT_TRUE(h.failing.empty());
  EXPECT_TRUE(h.node_offline.empty());
  EXPECT_FALSE(h.any_fail_since_ms);
  // With no targets, "all of them fail" would hold trivially, so the empty set must be kept from
  // setting this time.
  EXPECT_FALSE(h.all_fail_since_ms);
  EXPECT_EQ(h.node_offline_at_ms, 3u);  // only set_node_offline stamps it
}

TEST(PumpHealth, ConnectedOutsideTheTargetsIsNotLive) {
  PumpHealth h;
  set_targets(h, Ids{"a"}, 1);
  // "z" is kept in the connected list, once, but only "a" is a target, so one peer is live.
  set_connected(h, Ids{"z", "a", "z"});
  EXPECT_EQ(h.connected, (Ids{"a", "z"}));
  EXPECT_EQ(h.live_peers, 1u);
  set_connected_list(h, Ids{"z"});
  EXPECT_EQ(h.live_peers, 0u);
  EXPECT_FALSE(h.all_fail_since_ms);  // set_connected touches no time
}

TEST(PumpHealth, OfflineNodesAreKeptOnlyWhenTargets) {
  PumpHealth h;
  set_targets(h, Ids{"a", "b"}, 1);
  set_node_offline(h, Ids{"x", "y"}, 9);
  EXPECT_TRUE(h.node_offline.empty());
  // The stamp moves to 9 even though both ids were dropped: it tells when the report came, not
  // whether it named a target.
  EXPECT_EQ(h.node_offline_at_ms, 9u);
  set_node_offline(h, Ids{"b", "x", "a", "b"}, 10);
  EXPECT_EQ(h.node_offline, (Ids{"a", "b"}));
  set_targets(h, Ids{"b"}, 11);
  EXPECT_EQ(h.node_offline, (Ids{"b"}));
}

TEST(PumpHealth, DominantFailure) {
  struct Case {
    std::map<std::string, std::string> failing;
    std::string want;
  };
  // The reason with the most peers wins, and a tie goes to the reason that sorts last: one
  // "submit" against one "address-resolution" gives "submit".
  const std::vector<Case> cases = {
      {{}, "unknown"},
      {{{"a", "submit"}, {"b", "submit"}, {"c", "address-resolution"}}, "submit"},
      {{{"a", "submit"}, {"b", "address-resolution"}}, "submit"},
      {{{"a", "address-resolution"}, {"b", "address-resolution"}, {"c", "submit"}}, "address-resolution"},
      {{{"a", "b-reason"}, {"b", "a-reason"}, {"c", "c-reason"}}, "c-reason"},
  };
  for (const auto& c : cases) {
    PumpHealth h;
    // Set directly, without targets, because the result depends only on the failing map.
    h.failing = c.failing;
    EXPECT_EQ(dominant_failure(h), c.want);
  }
}

TEST(PumpHealth, SyncHookStateKeepsWhatItIsGiven) {
  struct Shared {
    int n = 7;
  };
  auto shared = std::make_shared<Shared>();
  int calls = 0;
  auto st = sync_hook_state(shared, SyncHookPaths{"/ctx", "/scratch/pump", "/id/sync-pull-now"},
                            std::chrono::milliseconds(30'000), std::function<void()>([&] { ++calls; }));
  EXPECT_EQ(st.paths.scratch_dir, "/scratch/pump");
  EXPECT_EQ(st.period, std::chrono::milliseconds(30'000));
  // One reference is the local pointer and the other is held by st, so the state shares the object
  // and does not copy it.
  EXPECT_EQ(shared.use_count(), 2);
  st.callback();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qel::net::pump
