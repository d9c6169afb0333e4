/*
 * Checks the functions that turn stored knocks, contacts, access rules, subnets and client
 * policies into the rows and hints a display shows. The tests fill store records by hand and
 * compare the whole ordered result, so a change of wording, order or filtering fails them. Two
 * functions are chained in the knock test: the ids from proven_knock_ids are what
 * outbound_knock_hints takes as proof.
 */
#include <gtest/gtest.h>

#include "cli/core/display_rows.hpp"

namespace qel::cli {
namespace {

store::Knock outbound(std::string id, std::optional<std::string> node, std::optional<std::uint64_t> receipt,
                      store::KnockState state) {
  store::Knock k;
  k.id = std::move(id);
  // Built from k.id, because the parameter's string was moved away above. Id "k1" gives "peer-k1",
  // which ties a hint to its knock.
  k.target = "peer-" + k.id;
  k.outbound = true;
  k.target_node = std::move(node);
  k.receipt_ms = receipt;
  k.state = state;
  return k;
}

TEST(DisplayRows, KnockHintsSayWhatThisNodeKnowsOfTheAnswer) {
  using S = store::KnockState;
  // With no node named, a receipt decides an approval: k1 is Pending with a receipt and reads as
  // approved, k3 is Approved without one and reads as unanswered. With a node named, the state is
  // not enough: k4 is Denied yet reads as unanswered, while k5 is Pending and reads as approved
  // through its proof.
  std::vector<store::Knock> knocks = {
      outbound("k1", std::nullopt, 5, S::Pending),
      outbound("k2", std::nullopt, std::nullopt, S::Denied),
      outbound("k3", std::nullopt, std::nullopt, S::Approved),  // approved but no receipt
      outbound("k4", "n4", std::nullopt, S::Denied),            // a node named: only proof counts
      outbound("k5", "n5", std::nullopt, S::Pending),
  };
  // Has a receipt and is Approved, so it would read as approved if direction were ignored; the
  // missing peer-k6 below shows that inbound knocks are left out.
  store::Knock inbound = outbound("k6", std::nullopt, 5, S::Approved);
  inbound.outbound = false;
  knocks.push_back(inbound);

  store::MutualPreAuth proof;
  proof.kind = store::PreAuthKind::Knock;
  proof.key_id = "k5";
  proof.consumed = true;
  // The records unused and code each differ from the accepted one in a single condition and both
  // name k4, so dropping the check on either consumed or kind would let k4 into the set.
  store::MutualPreAuth unused = proof;
  unused.key_id = "k4";
  unused.consumed = false;
  store::MutualPreAuth code = proof;
  code.kind = store::PreAuthKind::Code;
  code.key_id = "k4";
  const auto proven = proven_knock_ids({proof, unused, code});
  EXPECT_EQ(proven, (std::set<std::string, std::less<>>{"k5"}));

  const std::vector<PeerHint> want = {
      {"peer-k1", "we knocked them; they approved", std::nullopt, KnownSource::KnockSent},
      {"peer-k2", "we knocked them; they declined", std::nullopt, KnownSource::KnockSent},
      {"peer-k3", "we knocked them; not answered yet", std::nullopt, KnownSource::KnockSent},
      {"peer-k4", "we knocked them; no answer has reached this node", "n4", KnownSource::KnockSent},
      {"peer-k5", "we knocked them; they approved (answer receipt proven here)", "n5", KnownSource::KnockSent},
  };
  EXPECT_EQ(outbound_knock_hints(knocks, proven), want);
}

TEST(DisplayRows, ContactHintsKeepFourteenDaysAndNameTheAge) {
  constexpr std::uint64_t now = 2'000'000'000'000;
  constexpr std::uint64_t day = 86'400'000;
  auto row = [](store::ContactDirection d, std::string ep, std::uint64_t seen) {
    return store::ContactRow{d, std::move(ep), "node-" + std::string(1, 'x'), seen};
  };
  using D = store::ContactDirection;
  // 59,999 ms is still "just now" and 60,000 ms is "1m"; exactly 14 days is kept and one
  // millisecond more is dropped. Units round down, so three hours and 1 ms read as "3h". Times are
  // unsigned, so a plain now - seen for "future" would wrap to a huge age and lose the row.
  const std::vector<store::ContactRow> rows = {
      row(D::Inbound, "recent", now - 59'999),
      row(D::Outbound, "minutes", now - 60'000),
      row(D::Inbound, "edge", now - 14 * day),
      row(D::Inbound, "stale", now - 14 * day - 1),
      row(D::Outbound, "future", now + 5'000),
      row(D::Inbound, "hours", now - 3 * 3'600'000 - 1),
      row(D::Outbound, "days", now - 2 * day),
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : contact_hints(rows, now)) {
    EXPECT_EQ(h.source, KnownSource::RecentContact);
    EXPECT_EQ(h.node, "node-x");
    got.emplace_back(h.name, h.hint);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"recent", "inbound traffic just now"}, {"minutes", "outbound traffic 1m ago"},
      {"edge", "inbound traffic 14d ago"},    {"future", "outbound traffic just now"},
      {"hours", "inbound traffic 3h ago"},    {"days", "outbound traffic 2d ago"},
  };
  EXPECT_EQ(got, want);
}

TEST(DisplayRows, RulesNamingASubjectHonourTheEndpointFilter) {
  auto rule = [](std::string sender, store::RuleDecision d) {
    store::AccessRule r;
    r.subject = store::Subject{store::Subject::SenderEndpoint{std::move(sender)}};
    r.decision = d;
    return r;
  };
  using RD = store::RuleDecision;
  const std::vector<store::AccessRule> node_rules = {rule("bob", RD::Allow), rule("eve", RD::Deny)};
  const std::vector<store::EndpointAcl> acls = {
      {"a", {rule("bob", RD::Deny), rule("eve", RD::Deny)}, {}},
      {"node", {rule("bob", RD::Allow)}, {}},
      {"c", {rule("bob", RD::Allow)}, {}},
  };
  const store::Subject bob{store::Subject::SenderEndpoint{"bob"}};
  auto format = [](std::string_view scope, std::string_view kind, const store::AccessRule& r) {
    store::access::AccessRuleRow row;
    row.scope = std::string(scope);
    row.tier = std::string(kind);
    row.decision = r.decision == RD::Allow ? "allow" : "deny";
    return row;
  };
  auto summary = [&](const std::optional<std::string>& filter) {
    std::vector<std::string> out;
    for (const auto& r : entity_rule_rows(node_rules, acls, bob, filter, format))
      out.push_back(r.scope + "/" + r.tier + "/" + r.decision);
    return out;
  };
  EXPECT_EQ(summary(std::nullopt),
            (std::vector<std::string>{"node/node-rule/allow", "a/endpoint-rule/deny", "node/endpoint-rule/allow",
                                      "c/endpoint-rule/allow"}));
  // The filter drops endpoint "c" but keeps the node rule and the endpoint that is itself called
  // "node"; a filter matching no endpoint still leaves those two rows. The tier is what tells them
  // apart, as both have the scope "node". The rules for eve do not show, since the subject is bob.
  EXPECT_EQ(summary("a"), (std::vector<std::string>{"node/node-rule/allow", "a/endpoint-rule/deny",
                                                    "node/endpoint-rule/allow"}));
  EXPECT_EQ(summary("nobody"), (std::vector<std::string>{"node/node-rule/allow", "node/endpoint-rule/allow"}));
}

TEST(DisplayRows, AttachmentLabelsAndPolicyFixLines) {
  store::SubnetStore subnets;
  for (const char* n : {"home", "work", "lab"}) {
    store::SubnetRecord r;
    r.name = n;
    subnets.subnets.push_back(r);
  }
  using Labels = std::vector<std::pair<std::string, std::string>>;
  // A detachment wins over the connection flag: "work" is detached in both calls, while the others
  // go from attached to no connection when the flag is false. Labels follow the store's order.
  EXPECT_EQ(subnet_attachment_labels(subnets, store::subnet_detachments::from_names({"work"}), true),
            (Labels{{"home", "attached"}, {"work", "detached"}, {"lab", "attached"}}));
  EXPECT_EQ(subnet_attachment_labels(subnets, store::subnet_detachments::from_names({"work"}), false),
            (Labels{{"home", "no connection"}, {"work", "detached"}, {"lab", "no connection"}}));
  // Read from a damaged attachment file: every subnet is shown as the node serves it.
  EXPECT_EQ(subnet_attachment_labels(subnets, store::SubnetDetachments{{}, true}, true),
            (Labels{{"home", "detached"}, {"work", "detached"}, {"lab", "detached"}}));

  wire::msg::AttachClientPolicy p1;
  p1.minimum_version = "0.70.0";
  p1.reason = "resize loses the cursor";
  wire::msg::AttachClientPolicy p2;
  p2.minimum_version = "1.0.0";
  p2.reason = "paste drops bytes";
  EXPECT_EQ(policy_fix_lines({p1, p2}), (std::vector<std::string>{"resize loses the cursor (fixed in 0.70.0)",
                                                                   "paste drops bytes (fixed in 1.0.0)"}));
  EXPECT_TRUE(policy_fix_lines({}).empty());
}

}  // namespace
}  // namespace qel::cli
