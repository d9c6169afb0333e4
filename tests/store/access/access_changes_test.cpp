// Rule changes on an access store in memory: slots, replacement, removal, the
// node-grant check and its refusals, the posture helpers and the removal command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/access/access.hpp"
#include "store/access/access_changes.hpp"
#include "store/access/access_records.hpp"
#include "store/trust/grants.hpp"

namespace {

using namespace qel::store;
using namespace qel::store::access;

// Shared by the node subjects in these tests, so that refusal texts which quote the node id can be
// built from it and compared whole.
const std::string kNode(64, 'a');

// An empty surface list stands for every surface. Provenance is fixed at Manual, and a test that
// needs another one sets it afterwards.
AccessRule rule(Subject s, std::vector<std::string> surfaces, RuleDecision d = RuleDecision::Allow,
                RuleOrigin o = RuleOrigin::Any) {
  return AccessRule{std::move(s), std::move(surfaces), o, RuleProvenance::Manual, d};
}

// With remove set, the rule only says which slot to clear: its subject, surface set and origin
// count, its decision does not.
RuleChange on(std::string endpoint, AccessRule r, bool remove = false) {
  return RuleChange{std::move(r), std::move(endpoint), remove};
}

// The steps share one store, so the expected effects hold only in this order. Subject, surface set
// and origin make up the slot, and the decision is the value held in it.
TEST(AccessRuleChanges, SlotsDecideAddReplaceRemoveAndUnchanged) {
  AccessStore s;
  const Subject bob = Subject::SenderEndpoint{"bob"};
  struct Step {
    RuleChange change;
    RuleEffect effect;
    std::size_t rules_after;
  };
  const std::vector<Step> steps = {
      {on("e", rule(bob, {"MSG", "WAKE"})), RuleEffect::Added, 1},
      // The same set of names in another order is the same slot.
      {on("e", rule(bob, {"WAKE", "MSG"})), RuleEffect::Unchanged, 1},
      {on("e", rule(bob, {"WAKE", "MSG"}, RuleDecision::Deny)), RuleEffect::Replaced, 1},
      // Another surface set or another origin is another slot.
      {on("e", rule(bob, {"MSG"})), RuleEffect::Added, 2},
      {on("e", rule(bob, {"MSG"}, RuleDecision::Allow, RuleOrigin::User)), RuleEffect::Added, 3},
      {on("e", rule(bob, {"MSG"}, RuleDecision::Deny), true), RuleEffect::Removed, 2},
      {on("e", rule(bob, {"MSG"}, RuleDecision::Deny), true), RuleEffect::Unchanged, 2},
  };
  // After four steps the slots are MSG+WAKE for any origin (now a deny), MSG for any origin and
  // MSG for user origin. The sixth step names MSG with a deny, yet it removes the stored allow;
  // the seventh finds that slot empty and changes nothing.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Neither engine-room rights nor a node confirmation is passed. Neither is needed, because the
    // subject is a sender endpoint and the rule belongs to one named endpoint.
    auto r = add_rule(s, steps[i].change, false, false);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, steps[i].effect) << i;
    ASSERT_NE(find_acl(s, "e"), nullptr);
    EXPECT_EQ(find_acl(s, "e")->rules.size(), steps[i].rules_after) << i;
  }
  // A replaced rule keeps its place and takes the new decision.
  EXPECT_EQ(find_acl(s, "e")->rules.front().decision, RuleDecision::Deny);
  // Same decision, other provenance: unchanged, though the record is rewritten.
  auto knock = rule(bob, {"MSG", "WAKE"}, RuleDecision::Deny);
  // Provenance belongs neither to the slot nor to the comparison that tells Replaced from
  // Unchanged.
  knock.provenance = RuleProvenance::KnockApprove;
  EXPECT_EQ(add_rule(s, on("e", knock), false, false), RuleEffect::Unchanged);
}

// A removal that leaves its own chain empty sweeps the whole store, so entries that were empty
// before it go too. An entry with a posture is not empty, even without rules.
TEST(AccessRuleChanges, RemovalThatEmptiesAChainDropsEveryEmptyEntry) {
  AccessStore s;
  acl_entry(s, "idle");  // empty, left behind by some earlier edit
  ASSERT_EQ(add_rule(s, on("e", rule(Subject::SubnetWildcard{"lab"}, {})), false, false), RuleEffect::Added);
  // The closed blanket is what must keep this entry through the sweep; dropping it would open the
  // endpoint again.
  acl_entry(s, "closed").modes.all = Mode::Closed;
  // Three entries exist at this point. The removal empties "e", the sweep takes "e" and "idle",
  // and "closed" is left alone.
  ASSERT_EQ(add_rule(s, on("e", rule(Subject::SubnetWildcard{"lab"}, {}, RuleDecision::Deny), true), false, false),
            RuleEffect::Removed);
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_EQ(s.endpoints.front().endpoint, "closed");
}

// Two questions are kept apart here: whether the caller confirmed that a whole node is meant, and
// whether this node lets an endpoint grant that at all. Node-wide rules add a third condition,
// which the confirmation flag cannot meet.
TEST(AccessRuleChanges, NodeGrantCheckAndNodeScope) {
  const auto node_allow = [](std::vector<std::string> surfaces, RuleOrigin o = RuleOrigin::Any) {
    return rule(Subject::Node{kNode}, std::move(surfaces), RuleDecision::Allow, o);
  };
  struct Case {
    const char* name;
    // Unset leaves the answer to the posture of the surfaces named. False refuses even where the
    // posture is open, and true permits even where it is closed.
    std::optional<bool> can_grant;
    bool closed_blanket;
    RuleChange change;
    // These go to add_rule in this order as its last two arguments; swapping them would turn a
    // confirmation into engine-room rights.
    bool engine_room, admit_node;
    std::optional<std::string> refusal;  // none: applied
  };
  const std::string unconfirmed = "this grant admits every endpoint on " + kNode +
                                  " \u2014 not just the one named. Re-run with --admit-node to confirm you mean that";
  // Names a single surface, the first in the rule's list that is refused. With the policy off,
  // {WAKE, MSG} stops at WAKE although its posture is open; under a closed blanket {DISCOVER, MSG}
  // passes DISCOVER and stops at MSG.
  const auto refused = [](const char* surface, const char* posture) {
    return std::string("this node does not let an endpoint admit a whole node on ") + surface + " (posture is " +
           posture + "); the engine room can do it \u2014 `qel node access ...`";
  };
  // What counts is whether the change widens access for a machine. Adding an allow and removing a
  // deny both do, so both need confirming; adding a deny does not, and a user-origin rule is not
  // treated as a machine grant.
  const std::vector<Case> cases = {
      {"unconfirmed", std::nullopt, false, on("e", node_allow({})), false, false, unconfirmed},
      {"agent origin unconfirmed", std::nullopt, false, on("e", node_allow({}, RuleOrigin::Agent)), false, false,
       unconfirmed},
      {"user origin is not a machine grant", std::nullopt, false, on("e", node_allow({}, RuleOrigin::User)), false,
       false, std::nullopt},
      {"a deny narrows", std::nullopt, false, on("e", rule(Subject::Node{kNode}, {}, RuleDecision::Deny)), false, false,
       std::nullopt},
      {"removing a deny widens", std::nullopt, false,
       on("e", rule(Subject::Node{kNode}, {}, RuleDecision::Deny), true), false, false, unconfirmed},
      {"confirmed, open posture", std::nullopt, false, on("e", node_allow({"MSG"})), false, true, std::nullopt},
      {"closed blanket leaves DISCOVER open", std::nullopt, true, on("e", node_allow({"DISCOVER"})), false, true,
       std::nullopt},
      {"closed blanket closes MSG", std::nullopt, true, on("e", node_allow({"DISCOVER", "MSG"})), false, true,
       refused("MSG", "closed")},
      {"policy forbids, names the first surface", false, false, on("e", node_allow({"WAKE", "MSG"})), false, true,
       refused("WAKE", "open")},
      {"policy allows", true, true, on("e", node_allow({"MSG"})), false, true, std::nullopt},
      {"engine room skips the check", false, true, on("e", node_allow({})), true, false, std::nullopt},
      {"node scope needs the engine room", std::nullopt, false, RuleChange{node_allow({}), std::nullopt, false},
       false, true,
       "node-wide rules cover every endpoint on this machine and only the engine room may write them \u2014 `qel node "
       "access ...` from the engine room, or rule about your own endpoint with `qel endpoint access ...`"},
      {"node scope by the engine room", std::nullopt, false, RuleChange{node_allow({}), std::nullopt, false}, true,
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh store for each row keeps an applied rule from altering the posture or rules that the
    // next row sees.
    AccessStore s;
    s.endpoints_can_grant_nodes = c.can_grant;
    if (c.closed_blanket) acl_entry(s, "e").modes.all = Mode::Closed;
    // Copied after the setup above, so that the comparison below catches only what add_rule itself
    // did, including an empty entry left by a refused change.
    const AccessStore before = s;
    auto r = add_rule(s, c.change, c.engine_room, c.admit_node);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), *c.refusal) << c.name;
      EXPECT_EQ(s, before) << c.name << ": a refusal changes nothing";
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    }
  }
}

TEST(AccessRuleChanges, PostureHelpersAndLockDown) {
  AccessStore s;
  // The return value says whether anything changed. The first call sets the closed blanket; the
  // second finds a posture and leaves it.
  EXPECT_TRUE(close_unset_posture(s, "e"));
  EXPECT_FALSE(close_unset_posture(s, "e"));
  EXPECT_EQ(find_acl(s, "e")->modes.all, Mode::Closed);
  acl_entry(s, "f").modes.per_surface["WAKE"] = Mode::Open;
  EXPECT_FALSE(close_unset_posture(s, "f"));  // a per-surface mode is a posture

  // Locked down means closed with no allow rule that reaches a normally closed surface. At this
  // point "e" has the closed blanket and no rules.
  EXPECT_TRUE(endpoint_locked_down(s, "e"));
  // Any allow rule covering a surface that is not open by default unlocks it, on
  // either tier; one covering only DISCOVER does not.
  acl_entry(s, "e").rules.push_back(rule(Subject::Node{kNode}, {"discover"}));
  EXPECT_TRUE(endpoint_locked_down(s, "e"));
  // The rule sits on the node tier and spells the surface in lower case, yet it unlocks "e": both
  // tiers are searched and surface names fold case.
  s.node.rules.push_back(rule(Subject::SubnetWildcard{"lab"}, {"fork"}));
  EXPECT_FALSE(endpoint_locked_down(s, "e"));
  // No entry exists under this name, so no posture closes it.
  EXPECT_FALSE(endpoint_locked_down(s, "open-endpoint"));

  // Removes the node's rule from the endpoint's own chain. A repeat or an unknown endpoint gives
  // false rather than an error.
  EXPECT_TRUE(revoke_node(s, "e", kNode));
  EXPECT_FALSE(revoke_node(s, "e", kNode));
  EXPECT_FALSE(revoke_node(s, "missing", kNode));
  // The entry still exists after the revocation because it holds the closed blanket. Forgetting it
  // drops that posture along with the rules.
  EXPECT_TRUE(forget_endpoint(s, "e"));
  EXPECT_FALSE(forget_endpoint(s, "e"));

  // Mode keys fold case, so the second call must replace the first entry, spelling included. Two
  // keys for one surface would leave its mode ambiguous.
  set_node_surface_mode(s, "MSG", Mode::Closed);
  set_node_surface_mode(s, "msg", Mode::Open);
  EXPECT_EQ(s.node.modes.per_surface.size(), 1u);
  EXPECT_EQ(s.node.modes.per_surface.begin()->first, "msg");
  EXPECT_EQ(s.node.modes.mode_for("MSG"), Mode::Open);
  EXPECT_TRUE(unset_node_surface_mode(s, "Msg"));
  EXPECT_FALSE(unset_node_surface_mode(s, "MSG"));

  // Setting the mode a subnet already has reports no change, and a new mode overwrites the entry
  // in place instead of adding a second one.
  EXPECT_TRUE(set_captured_subnet_mode(s, "lab", Mode::Closed));
  EXPECT_FALSE(set_captured_subnet_mode(s, "lab", Mode::Closed));
  EXPECT_TRUE(set_captured_subnet_mode(s, "lab", Mode::Open));
  EXPECT_EQ(s.captured_subnets.size(), 1u);
}

// The printed command has to name the same slot as the rule, or running it would remove nothing or
// the wrong rule.
TEST(AccessRuleChanges, RemovalCommandsAndSenderEndpoints) {
  struct Case {
    std::string scope;
    AccessRule rule;
    std::string command;
  };
  // An empty surface list prints as ALL, and an origin of Any prints no option. The decision is
  // left out, since removal ignores it: the deny for bob prints no sign of being one.
  const std::vector<Case> cases = {
      {"node", rule(Subject::SubnetWildcard{"lab"}, {}, RuleDecision::Allow, RuleOrigin::Agent),
       "qel node access remove --surfaces ALL --any-of lab --origin agent"},
      {"alpha", rule(Subject::SenderEndpoint{"bob"}, {"MSG"}, RuleDecision::Deny, RuleOrigin::User),
       "qel endpoint access remove alpha --surfaces MSG --endpoint bob --origin user"},
      {"alpha", rule(Subject::Node{kNode}, {"MSG", "WAKE"}),
       "qel endpoint access remove alpha --surfaces MSG,WAKE --node " + kNode},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rule_remove_command(c.scope, c.rule), c.command);

  // The result lists endpoint chains in store order and then the node's rules. Node subjects are
  // skipped, and "x" appears twice because duplicates are kept.
  AccessStore s;
  acl_entry(s, "a").rules = {rule(Subject::SenderEndpoint{"x"}, {}), rule(Subject::Node{kNode}, {})};
  acl_entry(s, "b").rules = {rule(Subject::SenderEndpoint{"x"}, {})};
  s.node.rules = {rule(Subject::SenderEndpoint{"y"}, {})};
  EXPECT_EQ(rule_sender_endpoints(s), (std::vector<std::string>{"x", "x", "y"}));
}

// The qualifier is part of a grant's identity. A row with one and a row without one are separate,
// and neither lookup nor revocation falls back from one to the other.
TEST(GrantRows, AddRevokeAndFindKeepQualifiedRowsApart) {
  GrantStore g;
  g.add("spawn-shell", "a1", "n", std::string("alpha"));
  // Adding an identical row again is a no-op, so a single revoke is enough to withdraw it.
  g.add("spawn-shell", "a1", "n", std::string("alpha"));
  EXPECT_EQ(g.rows.size(), 1u);
  EXPECT_EQ(grants::find_grant(g, "spawn-shell", "a1", "n", std::nullopt), nullptr);
  g.add("spawn-shell", "a1", "n", std::nullopt);
  ASSERT_NE(grants::find_grant(g, "spawn-shell", "a1", "n", std::nullopt), nullptr);
  EXPECT_FALSE(grants::find_grant(g, "spawn-shell", "a1", "n", std::nullopt)->qualifier);
  // A different node misses the row, so revoking on one node leaves the grant for another.
  EXPECT_FALSE(g.revoke("spawn-shell", "a1", "other-node", std::nullopt));
  EXPECT_TRUE(g.revoke("spawn-shell", "a1", "n", std::nullopt));
  EXPECT_NE(grants::find_grant(g, "spawn-shell", "a1", "n", std::string("alpha")), nullptr);
}

}  // namespace
