/*
 * Tests access rules against a query, compares the scope of two rules and words the refusals.
 * match_rule looks at one subject kind per call, so precedence between sender, node and subnet
 * rules comes from the order in which a caller asks for the kinds; list order decides only within
 * a kind. The rule's decision is not looked at here.
 */
#include "store/access/rule_match.hpp"

#include <algorithm>
#include <set>

#include "store/access/access_changes.hpp"
#include "store/access/surfaces.hpp"

namespace qel::store::access {

SubjectKind subject_kind(const Subject& s) {
  // Relies on the order of the alternatives in Subject's variant; reordering them would
  // misclassify rules without a compile error.
  switch (s.value.index()) {
    case 0: return SubjectKind::SenderEndpoint;
    case 1: return SubjectKind::Node;
    default: return SubjectKind::SubnetWildcard;
  }
}

bool surface_list_contains(std::span<const std::string> surfaces, std::string_view surface) {
  if (surfaces.empty()) return true;
  return std::any_of(surfaces.begin(), surfaces.end(),
                     [&](const std::string& s) { return surface_name_eq(s, surface); });
}

namespace {

bool origin_admits(RuleOrigin origin, bool agent_caller) {
  switch (origin) {
    case RuleOrigin::Any: return true;
    case RuleOrigin::User: return !agent_caller;
    case RuleOrigin::Agent: return agent_caller;
  }
  // Reached only by a value outside the three enumerators; such a rule admits nobody.
  return false;
}

bool names_sender(const Subject& s, const AccessQuery& q) {
  // A query without a sender endpoint matches no rule of this kind.
  if (auto* e = std::get_if<Subject::SenderEndpoint>(&s.value))
    return q.sender_endpoint && *q.sender_endpoint == e->id;
  if (auto* n = std::get_if<Subject::Node>(&s.value)) return n->node == q.sender_node;
  auto& w = std::get<Subject::SubnetWildcard>(s.value);
  return std::find(q.shared_subnets.begin(), q.shared_subnets.end(), w.subnet) !=
         q.shared_subnets.end();
}

}  // namespace

// The result points into the caller's rules, so it is valid only as long as they stay in place.
// Null means that no rule of this kind applies, which is not itself a refusal.
const AccessRule* match_rule(std::span<const AccessRule> rules, std::string_view surface,
                             const AccessQuery& query, SubjectKind kind) {
  for (auto& r : rules) {
    if (subject_kind(r.subject) != kind) continue;
    if (!surface_list_contains(r, surface)) continue;
    if (!origin_admits(r.origin, query.agent_caller)) continue;
    if (!names_sender(r.subject, query)) continue;
    return &r;
  }
  return nullptr;
}

bool same_rule_scope(const AccessRule& a, const AccessRule& b) {
  if (subject_kind(a.subject) != subject_kind(b.subject)) return false;
  if (subject_value(a.subject) != subject_value(b.subject)) return false;
  if (a.origin != b.origin) return false;
  // Sets drop order and repeats: MSG, WEB, MSG equals WEB, MSG. An empty list equals only another
  // empty list, not one that spells out every surface.
  std::set<std::string> sa(a.surfaces.begin(), a.surfaces.end());
  std::set<std::string> sb(b.surfaces.begin(), b.surfaces.end());
  return sa == sb;
}

std::string AddRuleRefusal::text() const {
  if (auto* u = std::get_if<AdmitNodeUnconfirmed>(&v))
    return "this grant admits every endpoint on " + (u->node ? *u->node : std::string("that node")) +
           " \xE2\x80\x94 not just the one named. Re-run with --admit-node to confirm you mean that";
  if (auto* e = std::get_if<EndpointCannotAdmitNode>(&v))
    return "this node does not let an endpoint admit a whole node on " + e->surface +
           " (posture is " + (e->closed ? "closed" : "open") +
           "); the engine room can do it \xE2\x80\x94 `qel node access ...`";
  // Only NodeScopeNeedsEngineRoom is left at this point, and it carries no data to print.
  return "node-wide rules cover every endpoint on this machine and only the engine room may "
         "write them \xE2\x80\x94 `qel node access ...` from the engine room, or rule about your "
         "own endpoint with `qel endpoint access ...`";
}

std::string unreadable_access_store_text(std::string_view path, std::string_view error) {
  return "access store unreadable at " + std::string(path) + ": " + std::string(error);
}

std::string unreadable_knock_store_text(std::string_view path, std::string_view error) {
  return "knock inbox at " + std::string(path) + " could not be read (" + std::string(error) +
         ") \xE2\x80\x94 pending knocks cannot be listed or answered until it is repaired";
}

}  // namespace qel::store::access
