// Invite codes in the knock store: the redemption checks and their order, single use,
// the reverse pre-authorisations a redemption opens, repeats of a completed exchange,
// and the rules a redeemed code grants.
#include "store/knock/knock_codes.hpp"

#include <gtest/gtest.h>

namespace qel::store {
namespace {

using R = KnockStore::RedeemRefusal;
const std::string kNode(64, 'b');

KnockCode code_row(std::string code, std::vector<std::string> surfaces = {}, std::uint64_t expires = 1'000) {
  KnockCode c;
  c.code = std::move(code);
  c.target = "alpha";
  c.surfaces = std::move(surfaces);
  c.created_ms = 0;
  c.expires_ms = expires;
  return c;
}

TEST(KnockCodes, RedemptionIsJudgedRateFirstThenUnknownConsumedAndExpired) {
  KnockStore s;
  s.codes = {code_row("live", {}, 10'000'000), code_row("used"), code_row("old", {}, 500)};
  s.codes[1].consumed_by = "someone";
  struct Case {
    const char* code;
    std::uint64_t now;
    std::optional<R> refusal;
  };
  for (const auto& c : {Case{"nope", 10, R::Unknown}, Case{"used", 2'000, R::Consumed}, Case{"old", 500, R::Expired},
                        Case{"old", 499, std::nullopt}, Case{"live", 999, std::nullopt}}) {
    SCOPED_TRACE(std::string(c.code) + "@" + std::to_string(c.now));
    KnockStore fresh = s;
    auto r = fresh.redeem_code(c.code, "me", kNode, c.now, 10);
    if (c.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.refusal);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, (KnockStore::RedeemClaim{c.code, "me"}));
    }
    EXPECT_EQ(fresh.arrivals.size(), 1u);  // the arrival counts whatever the outcome
    EXPECT_EQ(fresh.codes, s.codes);      // judging changes no code
  }

  // Ten arrivals in the hour: the eleventh is rate limited before the code is looked at.
  for (int i = 0; i < 10; ++i) (void)s.redeem_code("nope", "me", kNode, 100 + i, 10);
  EXPECT_EQ(s.redeem_code("live", "me", kNode, 200, 10).error(), R::RateLimited);
  // Another machine is not held back, and an hour later this one is heard again.
  EXPECT_TRUE(s.redeem_code("live", "me", std::string(64, 'c'), 200, 10));
  EXPECT_TRUE(s.redeem_code("live", "me", kNode, 100 + 3'600'000 + 9, 10));
}

TEST(KnockCodes, ACodeIsSpentOnceAndARepeatOfTheSameExchangeIsRecognised) {
  KnockStore s;
  s.codes = {code_row("c1"), code_row("c1")};
  const KnockStore::RedeemClaim claim{"c1", "me"};
  EXPECT_TRUE(s.consume_code(claim));
  EXPECT_EQ(s.codes[0].consumed_by, "me");
  EXPECT_TRUE(s.consume_code(claim));  // a duplicate row is spent on its own
  EXPECT_FALSE(s.consume_code(claim));
  EXPECT_EQ(s.redeem_code("c1", "me", kNode, 1, 10).error(), R::Consumed);  // the first row is judged

  s.record_exchange({"c1", "rec-1", "me", kNode, true});
  EXPECT_NE(s.find_exchange("c1", "rec-1", "me", kNode), nullptr);
  EXPECT_EQ(s.find_exchange("c1", "rec-2", "me", kNode), nullptr);
  EXPECT_EQ(s.find_exchange("c1", "rec-1", "me", std::string(64, 'c')), nullptr);
  EXPECT_EQ(s.find_exchange("c1", "rec-1", "you", kNode), nullptr);
}

TEST(KnockCodes, ReversePreAuthorisationsOpenOnceWithTheCallersDefaults) {
  KnockStore s;
  s.upsert_pre_auth({PreAuthKind::Code, "c1", PreAuthSide::OpensOwnSide, "me", "", {}, "", false});
  s.upsert_pre_auth({PreAuthKind::Code, "c1", PreAuthSide::RequestsReverse, "other", "them", {"WEB"}, "", false});
  s.upsert_pre_auth({PreAuthKind::Knock, "c1", PreAuthSide::OpensOwnSide, "me", "x", {}, "", false});
  // The same kind, key and owner replaces in place.
  s.upsert_pre_auth({PreAuthKind::Code, "c1", PreAuthSide::OpensOwnSide, "me", "", {"MSG", "WEB"}, "", false});
  ASSERT_EQ(s.pre_auths.size(), 3u);

  auto opened = s.open_reverse_requests("c1", "alpha", {"MSG"});
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (KnockStore::PreAuthOpening{PreAuthSide::OpensOwnSide, "me", "alpha", {"MSG", "WEB"}}));
  EXPECT_EQ(opened[1], (KnockStore::PreAuthOpening{PreAuthSide::RequestsReverse, "other", "them", {"WEB"}}));
  EXPECT_TRUE(s.open_reverse_requests("c1", "alpha", {"MSG"}).empty());
  EXPECT_FALSE(s.pre_auths[2].consumed);  // a knock row is not a code row

  // Withdrawing leaves consumed rows alone.
  s.upsert_pre_auth({PreAuthKind::Code, "c2", PreAuthSide::OpensOwnSide, "me", "", {}, "", false});
  EXPECT_TRUE(s.withdraw_pre_auths(PreAuthKind::Code, "c2"));
  EXPECT_FALSE(s.withdraw_pre_auths(PreAuthKind::Code, "c1"));
  EXPECT_EQ(s.pre_auths.size(), 3u);
}

TEST(KnockCodes, TheGrantAdmitsTheRedeemerOnSenderSurfacesAndItsNodeOnTheRest) {
  using knock::GrantRuleSpec;
  const Subject ep{Subject::SenderEndpoint{"me"}}, node{Subject::Node{kNode}};
  struct Case {
    std::vector<std::string> surfaces;
    bool as_node;
    std::vector<GrantRuleSpec> rules;
  };
  const std::vector<Case> cases = {
      {{"MSG", "WEB", "RC_VIEW"}, false,
       {{ep, {"MSG"}, RuleOrigin::Any}, {node, {"WEB", "RC_VIEW"}, RuleOrigin::Any}}},
      {{"MSG", "WEB", "RC_VIEW"}, true,
       {{node, {"MSG"}, RuleOrigin::User}, {node, {"WEB", "RC_VIEW"}, RuleOrigin::Any}}},
      {{"WEB"}, false, {{node, {"WEB"}, RuleOrigin::Any}}},
      {{}, false, {{node, {}, RuleOrigin::Any}}},
  };
  for (const auto& c : cases) {
    auto row = code_row("c", c.surfaces);
    row.tier = c.as_node ? KnockTier::Node : KnockTier::Endpoint;
    row.admit_node = true;
    auto g = knock::rules_for_grant(row, {c.as_node ? std::nullopt : std::optional<std::string>("me"), kNode});
    EXPECT_EQ(g.rules, c.rules);
    EXPECT_EQ(g.target, "alpha");
    EXPECT_TRUE(g.admit_node);
    EXPECT_EQ(g.engine_room, c.as_node);
  }
  auto rule = knock::grant_rule({ep, {"MSG"}, RuleOrigin::Any});
  EXPECT_EQ(rule.provenance, RuleProvenance::CodeRedeem);
  EXPECT_EQ(rule.decision, RuleDecision::Allow);
}

}  // namespace
}  // namespace qel::store
