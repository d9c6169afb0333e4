/*
 * Runs the two ends of a knock against stores on disk: accept_knock takes one in from a peer, and
 * apply_knock_answer handles the reply to one sent from here. Each test makes its temporary home
 * before touching a store, then judges the outcome by loading the store again, not just by the
 * returned word. The node a message came from is passed beside the message, and the tests vary the
 * two separately.
 */
#include "brain/feeds/knock_feed.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "store/access/access.hpp"
#include "store/knock/knock_records.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel;
using brain::feeds::accept_knock;
using brain::feeds::apply_knock_answer;

const std::string kPeer(64, 'b');
const std::string kOther(64, 'c');

wire::KnockRecord knock_from(std::string id, std::string knocker, std::string target) {
  wire::KnockRecord r;
  r.id = std::move(id);
  r.knocker = std::move(knocker);
  r.target = std::move(target);
  r.surfaces = {"MSG"};
  r.knocker_node_claimed = kOther;  // what the peer says, never what is stored
  return r;
}

// Reads the file afresh on each call, so a copy taken earlier goes stale after the next
// accept_knock. The value() call throws when the store cannot be read, so tests that break the
// knock file compare its raw text instead.
store::KnockStore stored() { return store::knock::load_store().value(); }

TEST(KnockFeed, QueuesUnderTheProvenPeerAndReplacesAnUnansweredRepeat) {
  test::TempHome home;
  EXPECT_EQ(accept_knock(knock_from("k-1", "alice", "beta"), kPeer), "queued");
  auto s = stored();
  ASSERT_EQ(s.knocks.size(), 1u);
  EXPECT_EQ(s.knocks[0].knocker_node, kPeer);
  EXPECT_EQ(s.knocks[0].state, store::KnockState::Pending);
  EXPECT_EQ(s.knocks[0].expires_ms, s.knocks[0].created_ms + store::knock_life_ms);

  EXPECT_EQ(accept_knock(knock_from("k-2", "alice", "beta"), kPeer), "queued");
  s = stored();
  // Knocker, target and peer are the same and only the id differs, so the count stays at 1 and k-2
  // takes the place of k-1.
  ASSERT_EQ(s.knocks.size(), 1u);
  EXPECT_EQ(s.knocks[0].id, "k-2");
}

TEST(KnockFeed, TheEleventhKnockInAnHourIsRateLimitedAndAnUnreadableStoreIsDegraded) {
  test::TempHome home;
  // Each knock has its own knocker, a0 to a9, so none replaces another and all ten remain stored.
  // The eleventh, from ax, is then the first refused.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(accept_knock(knock_from("k-" + std::to_string(i), "a" + std::to_string(i), "beta"), kPeer), "queued");
  EXPECT_EQ(accept_knock(knock_from("k-x", "ax", "beta"), kPeer), "rate_limited");
  EXPECT_EQ(stored().knocks.size(), 10u);
  // Another machine is not held back by this one.
  EXPECT_EQ(accept_knock(knock_from("k-y", "ay", "beta"), kOther), "queued");

  // Once the oldest arrival is an hour old, one more is let in.
  auto s = stored();
  // Moves the saved arrivals back by a full window, which tests the expiry without waiting for it.
  for (auto& a : s.arrivals) a.ts_ms -= store::arrival_window_ms;
  ASSERT_TRUE(store::knock::save_store(s));
  EXPECT_EQ(accept_knock(knock_from("k-z", "az", "beta"), kPeer), "queued");

  test::put(store::knock::store_path(), "{ not json");
  EXPECT_EQ(accept_knock(knock_from("k-d", "ad", "beta"), kPeer), "degraded");
  // The broken text must survive as it was: a degraded answer may not overwrite a file it could
  // not read.
  EXPECT_EQ(test::slurp(store::knock::store_path()), "{ not json");
}

// Node A's side: alice knocked beta on B with send-receive.
store::KnockStore armed() {
  // Builds the two records an answer is matched against: the outbound knock and an unspent
  // pre-authorization, both under id k-1 and both tied to kPeer.
  store::KnockStore s;
  auto k = store::Knock::create("k-1", "alice", std::string(64, 'a'), "beta", store::KnockTier::Endpoint, {"MSG"}, true,
                                false, platform::clock::now_ms());
  s.upsert_knock(store::Knock::for_node(k, kPeer));
  s.pre_auths.push_back(
      {store::PreAuthKind::Knock, "k-1", store::PreAuthSide::OpensOwnSide, "alice", "beta", {"MSG"}, kPeer, false});
  return s;
}

TEST(KnockFeed, AnswersOpenTheArmedSideOnlyForTheirAnswererAndNode) {
  struct Case {
    const char* what;
    std::string outcome, answerer, node;
    std::optional<std::string> reply;
    bool reverse_written;
  };
  // The first row is the full match, and each later row changes one input of it: the outcome, the
  // node or the answerer.
  const Case cases[] = {
      {"approved", "approved", "beta", kPeer, "applied", true},
      {"denied removes the arming", "denied", "beta", kPeer, "applied", false},
      {"letter case counts", "Approved", "beta", kPeer, "ignored", false},
      {"another node", "approved", "beta", kOther, "ignored", false},
      {"another answerer", "approved", "gamma", kPeer, "ignored", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each case keeps a rule or a spent arming from reaching the next one.
    test::TempHome home;
    ASSERT_TRUE(store::knock::save_store(armed()));
    auto reply = apply_knock_answer({"knock-answer", "k-1", c.answerer, std::nullopt, c.outcome}, c.node);
    // Presence is compared first, so the expected reply is dereferenced only when both sides hold
    // one.
    ASSERT_EQ(reply.has_value(), c.reply.has_value());
    if (reply) {
      EXPECT_EQ(reply->outcome, *c.reply);
    }

    auto access = store::access::load_store().value();
    const auto* acl = store::access::find_acl(access, "alice");
    EXPECT_EQ(acl != nullptr && !acl->rules.empty(), c.reverse_written);
    if (c.reverse_written) {
      const auto& rule = acl->rules.at(0);
      // The rule runs opposite to the knock: alice knocked beta, so approval lets beta send to
      // alice, on MSG alone.
      EXPECT_EQ(rule.subject, store::Subject{store::Subject::SenderEndpoint{"beta"}});
      EXPECT_EQ(rule.surfaces, std::vector<std::string>{"MSG"});
      EXPECT_EQ(rule.provenance, store::RuleProvenance::KnockApprove);
      // Approval keeps the entry and marks it consumed, whereas a denial removes it.
      EXPECT_TRUE(stored().pre_auths.at(0).consumed);
      // The same answer again finds nothing armed.
      EXPECT_EQ(apply_knock_answer({"knock-answer", "k-1", "beta", std::nullopt, "approved"}, kPeer)->outcome,
                "ignored");
    }
    const auto after = stored();
    if (c.outcome == "denied") {
      EXPECT_TRUE(after.pre_auths.empty());
    }
    // The outbound copy itself is never changed by an answer.
    EXPECT_EQ(after.knocks.at(0).state, store::KnockState::Pending);
  }
}

TEST(KnockFeed, AnApprovalOverAnUnreadableAccessStoreGetsNoReplyAndSpendsNothing) {
  test::TempHome home;
  ASSERT_TRUE(store::knock::save_store(armed()));
  test::put(store::access::store_path(), "[broken");
  // No reply at all is distinct from "ignored": the approval matched, but its rule could not be
  // written.
  EXPECT_FALSE(apply_knock_answer({"knock-answer", "k-1", "beta", std::nullopt, "approved"}, kPeer));
  // Were the arming spent here, the same approval arriving again would find nothing armed and
  // alice's side would stay closed.
  EXPECT_FALSE(stored().pre_auths.at(0).consumed);
  EXPECT_EQ(test::slurp(store::access::store_path()), "[broken");
}

}  // namespace
