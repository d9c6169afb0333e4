/*
 * Puts one access rule into an endpoint's list, after refusing some rules that would admit a whole
 * node. The returned text is the refusal, and nullopt means the rule is in. The refusals return
 * before the rule list is touched, and saving the store is left to the caller.
 */
#include "store/trust/knock_grant.hpp"

#include "store/trust/access.hpp"
#include "store/trust/rule_match.hpp"
#include "store/trust/surfaces.hpp"

namespace qel::store::knock {

std::optional<std::string> write_grant(AccessStore& store, std::string_view endpoint, const AccessRule& rule,
                                       bool engine_room, bool admit_node) {
  const auto* node = std::get_if<Subject::Node>(&rule.subject.value);
  // Only an Allow for a node, not of User origin and outside the engine room, has to pass these
  // checks; other rules go straight to the list.
  if (node && rule.origin != RuleOrigin::User && !engine_room && rule.decision == RuleDecision::Allow) {
    if (!admit_node) return access::AddRuleRefusal{access::AddRuleRefusal::AdmitNodeUnconfirmed{node->node}}.text();
    std::vector<std::string> surfaces = rule.surfaces;
    // A rule that names no surface is checked as if it named every control surface.
    if (surfaces.empty())
      for (const auto& s : access::CONTROL_SURFACES) surfaces.emplace_back(s.name);
    // An explicit false refuses at once, whatever the posture. An unset value refuses only if the
    // posture closes one of the surfaces, and true skips both tests.
    if (store.endpoints_can_grant_nodes == false)
      return access::AddRuleRefusal{access::AddRuleRefusal::EndpointCannotAdmitNode{
                                        surfaces.front(), access::posture_closes(store, endpoint, surfaces.front())}}
          .text();
    if (!store.endpoints_can_grant_nodes) {
      for (const auto& s : surfaces)
        if (access::posture_closes(store, endpoint, s))
          return access::AddRuleRefusal{access::AddRuleRefusal::EndpointCannotAdmitNode{s, true}}.text();
    }
  }
  auto& rules = access::acl_entry(store, endpoint).rules;
  for (auto& r : rules) {
    if (access::same_rule_scope(r, rule)) {
      // Replaced in place, so the rule keeps its position in the list and no second rule of that
      // scope is added.
      r = rule;
      return std::nullopt;
    }
  }
  rules.push_back(rule);
  return std::nullopt;
}

}  // namespace qel::store::knock
