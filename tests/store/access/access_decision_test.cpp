/*
 * Runs a table of stores and queries through evaluate_access and checks both the verdict and the
 * tier that produced it, so a right answer reached for the wrong reason still fails. Rules are
 * consulted before postures, with the target endpoint's own rules and modes ahead of the node's. A
 * surface that nothing decides is open. The later tests call match_rule and same_rule_scope
 * directly, which differ in how they treat the case of surface names, and pin the texts shown to
 * users.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/access/access_decision.hpp"
#include "store/access/rule_match.hpp"

namespace {
namespace access_decision_test {

using namespace qel::store;
using namespace qel::store::access;
using K = DecisionTier::Kind;

const std::string kNodeA(64, 'a');
const std::string kNodeB(64, 'b');

// Puts the decision ahead of the surfaces because most rules here cover every surface, which is
// what the empty default list means.
AccessRule rule(Subject s, RuleDecision d, std::vector<std::string> surfaces = {},
                RuleOrigin origin = RuleOrigin::Any) {
  return AccessRule{std::move(s), std::move(surfaces), origin, RuleProvenance::Manual, d};
}
Subject sender(std::string id) { return Subject::SenderEndpoint{std::move(id)}; }
Subject node(std::string id) { return Subject::Node{std::move(id)}; }
Subject wildcard(std::string subnet) { return Subject::SubnetWildcard{std::move(subnet)}; }

// The baseline caller is an agent, endpoint alice on node A, asking for bob and sharing no subnet.
// Cases change single fields from there, so a different default here would shift many expected
// tiers.
AccessQuery remote(std::string surface, std::optional<std::string> from = "alice") {
  AccessQuery q;
  q.target = "bob";
  q.surface = std::move(surface);
  q.sender_node = kNodeA;
  q.sender_endpoint = std::move(from);
  q.agent_caller = true;
  return q;
}
// Keeps the sender's node and endpoint, so rules can still match it; only the local flag differs.
AccessQuery local(std::string surface) {
  auto q = remote(std::move(surface));
  q.local_sender = true;
  return q;
}

Modes blanket(Mode m) {
  Modes x;
  x.all = m;
  return x;
}
// Leaves the blanket mode unset, so surfaces other than the one named fall through to the next
// tier.
Modes per(std::string surface, Mode m) {
  Modes x;
  x.per_surface[std::move(surface)] = m;
  return x;
}

struct Case {
  std::string name;
  AccessStore store;
  AccessQuery query;
  K tier;
  bool allowed;
};

// The rules and modes go to bob, the target that remote() asks for, which makes them the endpoint
// tier of the query.
AccessStore with_target(std::vector<AccessRule> rules, Modes modes = {}) {
  AccessStore s;
  s.endpoints.push_back(EndpointAcl{"bob", std::move(rules), std::move(modes)});
  return s;
}

// Each case holds its own copy of the store and query, so a block can go on changing its locals
// after a push without touching the cases already stored.
std::vector<Case> cases() {
  std::vector<Case> v;
  v.push_back({"empty store msg", {}, remote("MSG"), K::ImplicitOpen, true});
  v.push_back({"empty store discover", {}, remote("DISCOVER"), K::ImplicitOpen, true});
  {
    // A blanket mode does not govern DISCOVER or WEB. They report SurfaceDefaultOpen here but
    // ImplicitOpen in an empty store, which shows that a blanket was found and passed over.
    AccessStore s;
    s.node.modes = blanket(Mode::Closed);
    v.push_back({"node blanket closed refuses msg", s, remote("MSG"), K::NodeMode, false});
    v.push_back({"blanket never closes discover", s, remote("DISCOVER"), K::SurfaceDefaultOpen, true});
    v.push_back({"blanket never closes web", s, remote("web"), K::SurfaceDefaultOpen, true});
    v.push_back({"local sender ignores postures", s, local("MSG"), K::ImplicitOpen, true});
  }
  {
    AccessStore s;
    // Naming the surface outright is what closes a default-open one.
    s.node.modes = per("DISCOVER", Mode::Closed);
    v.push_back({"per-surface mode closes discover", s, remote("DISCOVER"), K::NodeMode, false});
  }
  {
    // The node allow stands first in the list and would win a plain first-match scan. The deny
    // wins because sender-endpoint rules are tried before node rules.
    auto s = with_target({rule(node(kNodeA), RuleDecision::Allow, {"MSG"}),
                          rule(sender("alice"), RuleDecision::Deny, {"MSG"})});
    v.push_back({"sender endpoint beats node wherever it stands", s, remote("MSG"),
                 K::EndpointRule, false});
    // Being local skips postures, not rules.
    v.push_back({"deny rule refuses a local sender", s, local("MSG"), K::EndpointRule, false});
  }
  {
    auto s = with_target({rule(sender("alice"), RuleDecision::Allow, {"msg"})});
    v.push_back({"surface list folds case", s, remote("MSG"), K::EndpointRule, true});
    v.push_back({"surface list limits", s, remote("WAKE"), K::ImplicitOpen, true});
  }
  {
    // The closed node blanket under the rule shows which tier answered: an agent falls through to
    // NodeMode, a user stops at the rule. Both are refused, so only the tier tells them apart.
    auto s = with_target({rule(sender("alice"), RuleDecision::Deny, {}, RuleOrigin::User)});
    s.node.modes = blanket(Mode::Closed);
    v.push_back({"user-origin rule skipped for agent callers", s, remote("FORK"), K::NodeMode, false});
    auto user = remote("FORK");
    user.agent_caller = false;
    v.push_back({"user-origin rule applies to users", s, user, K::EndpointRule, false});
  }
  {
    // A rule about alice cannot match a query that carries no sender endpoint, even one that
    // covers every surface.
    auto s = with_target({rule(sender("alice"), RuleDecision::Deny)});
    v.push_back({"no sender endpoint, no sender rule", s, remote("MSG", std::nullopt),
                 K::ImplicitOpen, true});
  }
  {
    // Unlike surface names, node ids do not fold case: 64 capital letters do not match the
    // lower-case id that remote() sends.
    std::string upper(64, 'A');
    auto s = with_target({rule(node(upper), RuleDecision::Deny)});
    v.push_back({"node ids compare byte for byte", s, remote("MSG"), K::ImplicitOpen, true});
  }
  {
    // Only subnets shared by both sides count. With lab and ops shared, the closed ops beats the
    // open lab; with lab alone the answer is open; with none shared the tier is not reached.
    AccessStore s;
    s.captured_subnets.push_back({"lab", per("MSG", Mode::Open)});
    s.captured_subnets.push_back({"ops", per("MSG", Mode::Closed)});
    s.captured_subnets.push_back({"far", blanket(Mode::Open)});
    auto q = remote("MSG");
    q.shared_subnets = {"lab", "ops"};
    v.push_back({"closed captured subnet beats open", s, q, K::CapturedSubnetMode, false});
    q.shared_subnets = {"lab"};
    v.push_back({"unshared closed subnet plays no part", s, q, K::CapturedSubnetMode, true});
    q.shared_subnets = {};
    v.push_back({"no shared subnet", s, q, K::ImplicitOpen, true});
    // The shared subnet has a blanket mode, which DISCOVER ignores, so the default-open tier
    // answers and not ImplicitOpen.
    q.shared_subnets = {"far"};
    auto d = q;
    d.surface = "DISCOVER";
    v.push_back({"shared captured blanket gives default-open tier", s, d, K::SurfaceDefaultOpen, true});
  }
  {
    // The endpoint's mode names MSG only. MSG stops there and is open, while WAKE finds nothing on
    // the endpoint and meets the node's closed blanket.
    auto s = with_target({}, per("MSG", Mode::Open));
    s.node.modes = blanket(Mode::Closed);
    v.push_back({"endpoint posture overrides node blanket", s, remote("MSG"), K::EndpointMode, true});
    v.push_back({"endpoint has no msg-only mode for wake", s, remote("WAKE"), K::NodeMode, false});
  }
  {
    AccessStore s;
    s.endpoints.push_back(EndpointAcl{"carol", {}, blanket(Mode::Open)});
    s.node.modes = blanket(Mode::Closed);
    v.push_back({"another endpoint's acl is not consulted", s, remote("MSG"), K::NodeMode, false});
  }
  {
    AccessStore s;
    s.node.rules.push_back(rule(wildcard("lab"), RuleDecision::Deny));
    auto q = remote("MSG");
    q.shared_subnets = {"lab"};
    v.push_back({"node-scope wildcard rule", s, q, K::NodeScopeRule, false});
    // Added to the same store as the deny above. A node allow on the endpoint beats a wildcard
    // deny on the node, so the scope is settled before the two rules are compared.
    s.endpoints.push_back(EndpointAcl{"bob", {rule(node(kNodeA), RuleDecision::Allow)}, {}});
    v.push_back({"endpoint rule consulted before node scope", s, q, K::EndpointRule, true});
  }
  return v;
}

TEST(AccessDecision, TiersInOrder) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto d = evaluate_access(c.store, c.query);
    EXPECT_EQ(d.tier.kind, c.tier) << d.tier.text();
    EXPECT_EQ(d.allowed, c.allowed);
  }
}

// evaluate_access does not look at the husk marker, so code that must tell an unreadable store
// from an empty one has to check it itself.
TEST(AccessDecision, HuskIsEvaluatedLikeAnEmptyStore) {
  AccessStore s;
  s.husk = AccessStoreError{"/x/access.json", "bad"};
  auto d = evaluate_access(s, remote("MSG"));
  EXPECT_EQ(d.tier.kind, K::ImplicitOpen);
  EXPECT_TRUE(d.allowed);
}

TEST(AccessDecision, PrintedTiers) {
  EXPECT_EQ((DecisionTier{K::NodeScopeRule, wildcard("lab")}).text(),
            "NodeScopeRule(SubnetWildcard { subnet: \"lab\" })");
  EXPECT_EQ((DecisionTier{K::EndpointRule, sender("a\"b\\c\nd\te\x01")}).text(),
            "EndpointRule(SenderEndpoint { id: \"a\\\"b\\\\c\\nd\\te\\u{1}\" })");
  EXPECT_EQ((DecisionTier{K::EndpointRule, node("ab")}).text(), "EndpointRule(Node { node: \"ab\" })");
  EXPECT_EQ((DecisionTier{K::CapturedSubnetMode, std::nullopt}).text(), "CapturedSubnetMode");
  EXPECT_EQ((DecisionTier{K::SurfaceDefaultOpen, std::nullopt}).text(), "SurfaceDefaultOpen");
}

// The result points into the vector passed in, so it holds only while that vector is left
// unchanged.
TEST(RuleMatch, FirstMatchingRuleOfTheKindAskedFor) {
  std::vector<AccessRule> rules = {
      rule(node(kNodeA), RuleDecision::Deny, {"WEB"}),
      rule(sender("alice"), RuleDecision::Allow, {}, RuleOrigin::Agent),
      rule(node(kNodeA), RuleDecision::Allow),
      rule(wildcard("lab"), RuleDecision::Allow),
  };
  auto q = remote("MSG");
  // Index 0 has the right kind but covers WEB only, so the scan goes on to index 2. The "web"
  // query folds to WEB and stops at index 0, although index 2 would match as well.
  EXPECT_EQ(match_rule(rules, "MSG", q, SubjectKind::Node), &rules[2]);
  EXPECT_EQ(match_rule(rules, "web", q, SubjectKind::Node), &rules[0]);
  EXPECT_EQ(match_rule(rules, "MSG", q, SubjectKind::SenderEndpoint), &rules[1]);
  EXPECT_EQ(match_rule(rules, "MSG", q, SubjectKind::SubnetWildcard), nullptr);
  q.shared_subnets = {"lab"};
  EXPECT_EQ(match_rule(rules, "MSG", q, SubjectKind::SubnetWildcard), &rules[3]);
  // The sender rule has Agent origin, so it stops matching once the caller counts as a user.
  q.agent_caller = false;  // exactly the user class
  EXPECT_EQ(match_rule(rules, "MSG", q, SubjectKind::SenderEndpoint), nullptr);
}

// Lists compare as sets: {MSG, WEB} equals {WEB, MSG, MSG}, and neither decision nor provenance
// counts. Case does count, so MSG and msg are two scopes even though both match the same query.
TEST(RuleMatch, SameScopeComparesSurfaceSetsWithCase) {
  auto a = rule(sender("x"), RuleDecision::Allow, {"MSG", "WEB"});
  auto b = rule(sender("x"), RuleDecision::Deny, {"WEB", "MSG", "MSG"});
  b.provenance = RuleProvenance::KnockApprove;
  EXPECT_TRUE(same_rule_scope(a, b));
  EXPECT_FALSE(same_rule_scope(rule(sender("x"), RuleDecision::Allow, {"MSG"}),
                               rule(sender("x"), RuleDecision::Allow, {"msg"})));
  EXPECT_FALSE(same_rule_scope(rule(sender("x"), RuleDecision::Allow),
                               rule(node("x"), RuleDecision::Allow)));
  EXPECT_FALSE(same_rule_scope(rule(sender("x"), RuleDecision::Allow),
                               rule(sender("x"), RuleDecision::Allow, {}, RuleOrigin::User)));
  // An empty list contains any surface name, which is how a rule without surfaces covers
  // everything.
  EXPECT_TRUE(surface_list_contains(std::vector<std::string>{}, "ANY"));
}

TEST(RuleMatch, RefusalTexts) {
  EXPECT_EQ((AddRuleRefusal{AddRuleRefusal::AdmitNodeUnconfirmed{}}).text(),
            "this grant admits every endpoint on that node \xE2\x80\x94 not just the one named. "
            "Re-run with --admit-node to confirm you mean that");
  // The first 39 bytes run up to the space after n1, and the fortieth is the first of the dash's
  // three UTF-8 bytes. A different node text would shift the cut.
  EXPECT_EQ((AddRuleRefusal{AddRuleRefusal::AdmitNodeUnconfirmed{"n1"}}).text().substr(0, 40),
            "this grant admits every endpoint on n1 \xE2");
  EXPECT_EQ((AddRuleRefusal{AddRuleRefusal::EndpointCannotAdmitNode{"MSG", true}}).text(),
            "this node does not let an endpoint admit a whole node on MSG (posture is closed); the "
            "engine room can do it \xE2\x80\x94 `qel node access ...`");
  EXPECT_EQ(unreadable_knock_store_text("/h/knocks.json", "boom"),
            "knock inbox at /h/knocks.json could not be read (boom) \xE2\x80\x94 pending knocks "
            "cannot be listed or answered until it is repaired");
}

}  // namespace access_decision_test
}  // namespace
