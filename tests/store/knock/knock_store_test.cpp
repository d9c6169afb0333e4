#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "store/knock/knock_records.hpp"

namespace {

using namespace qel::store;

Knock pending(std::string id, std::string knocker, std::string target, std::uint64_t now = 1000) {
  return Knock::create(std::move(id), std::move(knocker), "n-a", std::move(target), KnockTier::Endpoint, {"MSG"}, false,
                       false, now);
}

TEST(KnockStoreOps, CreateLivesOneDayAndSaturates) {
  auto k = pending("k-1", "alice", "bob", 5);
  EXPECT_EQ(k.expires_ms, 5 + knock_life_ms);
  EXPECT_EQ(k.state, KnockState::Pending);
  EXPECT_EQ(k.provenance, KnockProvenance::HandshakeStamped);
  EXPECT_FALSE(k.outbound || k.target_node || k.answered || k.receipt_ms);

  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(pending("k-2", "a", "b", top - 10).expires_ms, top);

  auto out = Knock::for_node(k, "n-b");
  EXPECT_TRUE(out.outbound);
  EXPECT_EQ(out.target_node, "n-b");
}

TEST(KnockStoreOps, UpsertReplacesOnlyAPendingRowOfTheSameDirection) {
  KnockStore s;
  EXPECT_FALSE(s.upsert_knock(pending("k-1", "alice", "bob")));
  EXPECT_FALSE(s.upsert_knock(pending("k-2", "alice", "carol")));
  // The same pair again replaces in place, keeping the position.
  EXPECT_TRUE(s.upsert_knock(pending("k-3", "alice", "bob")));
  ASSERT_EQ(s.knocks.size(), 2u);
  EXPECT_EQ(s.knocks[0].id, "k-3");
  // An outbound copy and an inbound knock of the same pair stand side by side.
  EXPECT_FALSE(s.upsert_knock(Knock::for_node(pending("k-4", "alice", "bob"), "n-b")));
  EXPECT_EQ(s.knocks.size(), 3u);
  // An answered knock is never replaced.
  s.knocks[0].state = KnockState::Approved;
  EXPECT_FALSE(s.upsert_knock(pending("k-5", "alice", "bob")));
  EXPECT_EQ(s.knocks.size(), 4u);
  EXPECT_EQ(s.knocks[0].id, "k-3");
}

TEST(KnockStoreOps, ArrivalLimitIsTenPerMachinePerHour) {
  KnockStore s;
  const std::uint64_t t0 = 10'000'000;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.note_arrival("n-a", t0 + i, arrival_limit)) << i;
  EXPECT_FALSE(s.note_arrival("n-a", t0 + 20, arrival_limit));
  EXPECT_EQ(s.arrivals.size(), 10u);
  // Another machine has its own allowance.
  EXPECT_TRUE(s.note_arrival("n-b", t0 + 20, arrival_limit));
  // A row exactly an hour old no longer counts, and is pruned.
  EXPECT_TRUE(s.note_arrival("n-a", t0 + arrival_window_ms, arrival_limit));
  EXPECT_EQ(std::count_if(s.arrivals.begin(), s.arrivals.end(), [](auto& r) { return r.node == "n-a"; }), 10);
  // A clock that went backwards ages nothing.
  KnockStore back;
  back.arrivals.push_back({"n-a", t0 + 99'999'999});
  EXPECT_TRUE(back.note_arrival("n-a", t0, 2));
  EXPECT_EQ(back.arrivals.size(), 2u);
}

TEST(KnockStoreOps, AnswerableAndInboxSkipExpiredOutboundAndAnswered) {
  KnockStore s;
  s.upsert_knock(pending("k-live", "alice", "bob", 1000));
  s.upsert_knock(pending("k-old", "dave", "bob", 0));
  s.upsert_knock(Knock::for_node(pending("k-out", "bob", "erin", 1000), "n-b"));
  auto node_tier = pending("k-node", "frank", "whatever", 1000);
  node_tier.tier = KnockTier::Node;
  s.upsert_knock(node_tier);

  const std::uint64_t at_old_expiry = knock_life_ms;  // k-old expires exactly now
  EXPECT_NE(s.find_pending_inbound("k-live", at_old_expiry), nullptr);
  EXPECT_EQ(s.find_pending_inbound("k-old", at_old_expiry), nullptr);
  EXPECT_EQ(s.find_pending_inbound("k-out", at_old_expiry), nullptr);
  EXPECT_EQ(s.find_pending_inbound("k-missing", at_old_expiry), nullptr);
  // The engine room's inbox alone shows node-tier knocks.
  auto ids = [&](std::string_view name) {
    std::vector<std::string> out;
    for (auto* k : s.inbox(name, at_old_expiry)) out.push_back(k->id);
    return out;
  };
  EXPECT_EQ(ids("bob"), std::vector<std::string>{"k-live"});
  EXPECT_EQ(ids("engine-room"), std::vector<std::string>{"k-node"});
  EXPECT_TRUE(ids("erin").empty());

  // The expired one stays in the file as pending until a sweep.
  EXPECT_EQ(s.knocks[1].state, KnockState::Pending);
  s.expire_due(at_old_expiry);
  EXPECT_EQ(s.knocks[1].state, KnockState::Expired);
  EXPECT_EQ(s.knocks[0].state, KnockState::Pending);

  EXPECT_NE(s.find_outbound("k-out", "erin", "n-b"), nullptr);
  EXPECT_EQ(s.find_outbound("k-out", "erin", "n-c"), nullptr);
  EXPECT_TRUE(s.set_receipt("k-live", 77));
  EXPECT_EQ(s.knocks[0].receipt_ms, 77u);
  EXPECT_FALSE(s.set_receipt("k-none", 77));
}

TEST(KnockStoreOps, PreAuthIsSpentOnlyByItsAnswererFromItsNode) {
  auto fresh = [] {
    KnockStore s;
    s.pre_auths.push_back(
        {PreAuthKind::Knock, "k-1", PreAuthSide::OpensOwnSide, "alice", "bob", {"MSG"}, "n-b", false});
    return s;
  };
  struct Case {
    const char* what;
    std::string answerer, node;
    bool approved;
    KnockStore::Take want;
  };
  const Case cases[] = {
      {"approved by the answerer", "bob", "n-b", true, KnockStore::Take::Taken},
      {"denied by the answerer", "bob", "n-b", false, KnockStore::Take::Removed},
      {"another node", "bob", "n-c", true, KnockStore::Take::NotFound},
      {"another answerer", "carol", "n-b", true, KnockStore::Take::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = fresh();
    KnockStore::PreAuthTaken taken;
    EXPECT_EQ(s.take_pre_auth("k-1", c.answerer, c.node, c.approved, &taken), c.want);
    if (c.want == KnockStore::Take::Taken) {
      EXPECT_EQ(taken.owner, "alice");
      EXPECT_EQ(taken.surfaces, std::vector<std::string>{"MSG"});
      EXPECT_TRUE(s.pre_auths[0].consumed);
      EXPECT_EQ(s.take_pre_auth("k-1", c.answerer, c.node, true, nullptr), KnockStore::Take::NotFound);
    }
    if (c.want == KnockStore::Take::Removed) {
      EXPECT_TRUE(s.pre_auths.empty());
    }
    if (c.want == KnockStore::Take::NotFound) {
      EXPECT_FALSE(s.pre_auths[0].consumed);
    }
  }
  // A row armed for a local target names no answering node and is never taken remotely.
  KnockStore local;
  local.pre_auths.push_back({PreAuthKind::Knock, "k-2", PreAuthSide::OpensOwnSide, "alice", "bob", {}, "", false});
  EXPECT_EQ(local.take_pre_auth("k-2", "bob", "", true, nullptr), KnockStore::Take::NotFound);
  EXPECT_NE(local.armed_pre_auth("k-2"), nullptr);
}

TEST(KnockStoreOps, ApprovalOutcomeTexts) {
  using knock::ApprovalOutcome;
  EXPECT_EQ(ApprovalOutcome::from_lists({"MSG", "WEB"}, {}, "x").render(), "approved — granted MSG, WEB");
  EXPECT_EQ(ApprovalOutcome::from_lists({"MSG"}, {"WEB", "FORK"}, "the engine room").render(),
            "PARTIALLY approved — granted MSG; WEB, FORK still pending, which only the engine room can answer");
  EXPECT_EQ(ApprovalOutcome::from_lists({}, {"WEB"}, "the engine room").render(),
            "not approved — WEB stays pending, which only the engine room can answer");
}

}  // namespace
