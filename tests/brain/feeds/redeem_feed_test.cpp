// The brain's side of a code presented from another node, on a temporary state home:
// who the rules admit, single use, the repeat of a completed exchange, and the reverse
// pre-authorisations a code carries.
#include "brain/feeds/redeem_feed.hpp"

#include <gtest/gtest.h>

#include "store/access/access.hpp"
#include "store/knock/knock_codes.hpp"
#include "support/temp_home.hpp"

namespace {
namespace redeem_feed_test {

using qel::brain::feeds::serve_redemption;
using qel::store::Subject;
using qel::wire::RedeemRecord;

const std::string kPeer(64, 'b'), kOther(64, 'c');
constexpr std::uint64_t kNow = 1'000'000;

class RedeemFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    qel::store::KnockStore ks;
    for (const auto& [code, surfaces] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"c-msg", {"MSG"}}, {"c-all", {}}, {"c-old", {"MSG"}}}) {
      qel::store::KnockCode c;
      c.code = code;
      c.target = "alpha";
      c.surfaces = surfaces;
      c.expires_ms = code == "c-old" ? kNow : kNow + 1;
      c.admit_node = code == "c-all";
      ks.codes.push_back(c);
    }
    ks.upsert_pre_auth({qel::store::PreAuthKind::Code, "c-msg", qel::store::PreAuthSide::RequestsReverse, "alpha", "",
                        {}, "", false});
    ASSERT_TRUE(qel::store::knock::save_store(ks));
  }
  static RedeemRecord rec(std::string code, std::string id, std::string redeemer = "zed", bool as_user = false) {
    RedeemRecord r;
    r.id = std::move(id);
    r.code = std::move(code);
    r.redeemer = std::move(redeemer);
    r.as_user = as_user;
    return r;
  }
  qel::test::TempHome home_;
};

TEST_F(RedeemFeed, ARedemptionGrantsOnceAndARepeatOfTheSameExchangeGetsTheSameAnswer) {
  auto first = serve_redemption(rec("c-msg", "r1"), kPeer, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, "redeemed");
  EXPECT_EQ(first->target, "alpha");
  EXPECT_EQ(first->granted, std::vector<std::string>{"MSG"});
  EXPECT_TRUE(first->reverse_requested);  // the code carried a requests-reverse row

  auto access = qel::store::access::load_store();
  ASSERT_TRUE(access);
  const auto* acl = qel::store::access::find_acl(*access, "alpha");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl->rules.size(), 1u);
  EXPECT_EQ(acl->rules[0].subject, Subject{Subject::SenderEndpoint{"zed"}});

  // The same record from the same node again: the same answer, nothing more written.
  EXPECT_EQ(serve_redemption(rec("c-msg", "r1"), kPeer, kNow), first);
  // Another record id, another node, another redeemer: refused.
  for (const auto& [r, peer] : {std::pair{rec("c-msg", "r2"), kPeer}, std::pair{rec("c-msg", "r1"), kOther},
                                std::pair{rec("c-msg", "r1", "yan"), kPeer}}) {
    auto again = serve_redemption(r, peer, kNow);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->outcome, "refused");
    EXPECT_FALSE(again->target);
  }
  EXPECT_EQ(qel::store::access::load_store()->endpoints, access->endpoints);
  EXPECT_EQ(qel::store::knock::load_store()->consumed_exchanges.size(), 1u);
}

TEST_F(RedeemFeed, TheHumansOfANodeAreAdmittedAsTheNodeAndBadAsksAreRefused) {
  auto all = serve_redemption(rec("c-all", "r1", "", true), kPeer, kNow);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->outcome, "redeemed");
  EXPECT_EQ(all->granted.size(), 10u);  // a code naming no surface grants all ten
  EXPECT_TRUE(all->admit_node);
  auto access = qel::store::access::load_store();
  ASSERT_TRUE(access);
  const auto* acl = qel::store::access::find_acl(*access, "alpha");
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(acl->rules.at(0).subject, Subject{Subject::Node{kPeer}});
  EXPECT_EQ(qel::store::knock::load_store()->codes[1].consumed_by, kPeer);

  // An expired code, an unknown one, and a blank redeemer change nothing.
  for (const auto& r : {rec("c-old", "r2"), rec("nope", "r3"), rec("c-msg", "r4", "  ")}) {
    auto refused = serve_redemption(r, kPeer, kNow);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->outcome, "refused") << r.code;
  }
  EXPECT_FALSE(qel::store::knock::load_store()->codes[0].consumed_by);
}

}  // namespace redeem_feed_test
}  // namespace
