/*
 * Turns records handed in by the caller into rows and short phrases. Two functions are linked:
 * proven_knock_ids collects the key ids of consumed knock pre-authorisations, and
 * outbound_knock_hints takes that set to word its hints for knocks that name a node. The others
 * stand alone. Each list keeps the order of its input, so any sorting or merging of duplicates is
 * left to the caller.
 */
#include "cli/core/display_rows.hpp"

#include <algorithm>

namespace qel::cli {

namespace {

constexpr std::uint64_t kContactWindowMs = 1209600000;  // 14 days

}  // namespace

// Both tests must hold: a knock pre-authorisation not yet consumed proves nothing, and two
// consumed ones with the same key id leave a single entry.
std::set<std::string, std::less<>> proven_knock_ids(const std::vector<store::MutualPreAuth>& pre_auths) {
  std::set<std::string, std::less<>> proven;
  for (const auto& p : pre_auths)
    if (p.kind == store::PreAuthKind::Knock && p.consumed) proven.insert(p.key_id);
  return proven;
}

std::vector<PeerHint> outbound_knock_hints(const std::vector<store::Knock>& knocks,
                                           const std::set<std::string, std::less<>>& proven) {
  std::vector<PeerHint> out;
  for (const auto& k : knocks) {
    if (!k.outbound) continue;
    PeerHint h{k.target, {}, k.target_node, KnownSource::KnockSent};
    // Without a target node the knock's own record decides, and the receipt is tested before the
    // state: with receipt_ms set the hint says approved, whatever the state holds. With a node,
    // neither of the two is looked at.
    if (!k.target_node) {
      if (k.receipt_ms)
        h.hint = "we knocked them; they approved";
      else if (k.state == store::KnockState::Denied)
        h.hint = "we knocked them; they declined";
      else
        h.hint = "we knocked them; not answered yet";
    } else {
      // With a node named, only a proven answer receipt counts as an answer.
      h.hint = proven.contains(k.id) ? "we knocked them; they approved (answer receipt proven here)"
                                     : "we knocked them; no answer has reached this node";
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<PeerHint> contact_hints(const std::vector<store::ContactRow>& rows, std::uint64_t now_ms) {
  std::vector<PeerHint> out;
  for (const auto& row : rows) {
    // The subtraction is unsigned, so a sighting ahead of the clock has to be caught first: now
    // 1000 and last seen 1500 would wrap to a huge age and drop the row, while this gives 0 and
    // keeps it.
    const std::uint64_t age = now_ms > row.last_seen_ms ? now_ms - row.last_seen_ms : 0;
    if (age > kContactWindowMs) continue;
    const std::string dir = row.direction == store::ContactDirection::Inbound ? "inbound" : "outbound";
    out.push_back({row.endpoint, dir + " traffic " + relative_age(age), row.node, KnownSource::RecentContact});
  }
  return out;
}

std::vector<store::access::AccessRuleRow> entity_rule_rows(const std::vector<store::AccessRule>& node_rules,
                                                           const std::vector<store::EndpointAcl>& acls,
                                                           const store::Subject& subject,
                                                           const std::optional<std::string>& endpoint,
                                                           const RuleRecordFormat& format) {
  std::vector<store::access::AccessRuleRow> rows;
  for (const auto& r : node_rules)
    if (r.subject == subject) rows.push_back(format("node", "node-rule", r));
  // An ACL named "node" yields rows with the same scope text as the node tier, so only the kind
  // text, "endpoint-rule" against "node-rule", tells the two apart.
  for (const auto& acl : acls) {
    if (endpoint && acl.endpoint != *endpoint && acl.endpoint != "node") continue;
    for (const auto& r : acl.rules)
      if (r.subject == subject) rows.push_back(format(acl.endpoint, "endpoint-rule", r));
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> subnet_attachment_labels(const store::SubnetStore& subnets,
                                                                          const store::SubnetDetachments& detached,
                                                                          bool connected) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : subnets.subnets) {
    const bool off = store::subnet_detachments::is_detached(detached, s.name);
    // Detachment is tested first, so a detached subnet reads "detached" even without a connection;
    // `connected` is one flag for the whole list.
    out.emplace_back(s.name, off ? "detached" : connected ? "attached" : "no connection");
  }
  return out;
}

std::vector<std::string> policy_fix_lines(const std::vector<wire::msg::AttachClientPolicy>& policies) {
  std::vector<std::string> out;
  for (const auto& p : policies) out.push_back(p.reason + " (fixed in " + p.minimum_version + ")");
  return out;
}

}  // namespace qel::cli
