/*
 * Decides whether a sender may reach a surface of an endpoint, and records which tier settled it.
 * evaluate_access asks the rules through deciding_rule first, then the modes of the endpoint, the
 * node and the captured subnets, and stops at the first tier that gives an answer. If all stay
 * silent, access is allowed. Nothing here changes the store.
 */
#include "store/access/access_decision.hpp"

#include <algorithm>

#include "proto/text.hpp"
#include "store/access/surfaces.hpp"

namespace qel::store::access {

std::string subject_debug_text(const Subject& s) {
  if (auto* e = std::get_if<Subject::SenderEndpoint>(&s.value))
    return "SenderEndpoint { id: " + proto::text::debug_str(e->id) + " }";
  if (auto* n = std::get_if<Subject::Node>(&s.value))
    return "Node { node: " + proto::text::debug_str(n->node) + " }";
  return "SubnetWildcard { subnet: " +
         proto::text::debug_str(std::get<Subject::SubnetWildcard>(s.value).subnet) + " }";
}

std::string DecisionTier::text() const {
  switch (kind) {
    case Kind::EndpointRule:
      return "EndpointRule(" + (subject ? subject_debug_text(*subject) : std::string()) + ")";
    case Kind::NodeScopeRule:
      return "NodeScopeRule(" + (subject ? subject_debug_text(*subject) : std::string()) + ")";
    case Kind::EndpointMode: return "EndpointMode";
    case Kind::NodeMode: return "NodeMode";
    case Kind::CapturedSubnetMode: return "CapturedSubnetMode";
    case Kind::SurfaceDefaultOpen: return "SurfaceDefaultOpen";
    case Kind::ImplicitOpen: return "ImplicitOpen";
  }
  return {};
}

// An empty result means this tier has no say and the next one is asked. The blanket mode does not
// reach surfaces open by default: with all set to Closed and no mode of its own, such a surface
// gets an empty result, not Closed.
std::optional<Mode> effective_mode(const Modes& modes, std::string_view surface) {
  if (auto m = modes.mode_for(surface)) return m;
  if (surface_default_open(surface)) return std::nullopt;
  return modes.all;
}

namespace {

// Sender endpoints first, then nodes, then subnet wildcards: the first kind that
// finds a rule ends the pass.
const AccessRule* rule_pass(std::span<const AccessRule> rules, const AccessQuery& q) {
  // Kind outranks decision: an allow for the sender's endpoint beats a deny for its node in the
  // same list.
  for (auto kind : {SubjectKind::SenderEndpoint, SubjectKind::Node, SubjectKind::SubnetWildcard})
    if (auto* r = match_rule(rules, q.surface, q, kind)) return r;
  return nullptr;
}

AccessDecision from_rule(DecisionTier::Kind kind, const AccessRule& r) {
  return AccessDecision{DecisionTier{kind, r.subject}, r.decision == RuleDecision::Allow};
}

AccessDecision from_mode(DecisionTier::Kind kind, Mode m) {
  return AccessDecision{DecisionTier{kind, std::nullopt}, m == Mode::Open};
}

bool shared(const AccessQuery& q, const std::string& subnet) {
  return std::find(q.shared_subnets.begin(), q.shared_subnets.end(), subnet) !=
         q.shared_subnets.end();
}

const EndpointAcl* exact_acl(const AccessStore& store, std::string_view id) {
  for (auto& acl : store.endpoints)
    if (acl.endpoint == id) return &acl;
  return nullptr;
}

}  // namespace

RuleHit deciding_rule(const AccessStore& store, const AccessQuery& q) {
  using K = DecisionTier::Kind;
  if (const EndpointAcl* acl = exact_acl(store, q.target))
    if (auto* r = rule_pass(acl->rules, q)) return {K::EndpointRule, r};
  // The tier reads NodeScopeRule even when no rule matched, so callers must test rule before they
  // use tier. The pointer leads into the store and is good only while its rules stay unchanged.
  return {K::NodeScopeRule, rule_pass(store.node.rules, q)};
}

AccessDecision evaluate_access(const AccessStore& store, const AccessQuery& q) {
  using K = DecisionTier::Kind;
  const EndpointAcl* acl = exact_acl(store, q.target);

  if (auto hit = deciding_rule(store, q); hit.rule) return from_rule(hit.tier, *hit.rule);

  // Postures never apply to a sender on this node; only rules can refuse it.
  if (q.local_sender) return AccessDecision{DecisionTier{K::ImplicitOpen, std::nullopt}, true};

  bool blanket_seen = false;
  if (acl) {
    blanket_seen |= acl->modes.all.has_value();
    // Open settles the matter just as Closed does: an open endpoint returns here even when the
    // node's mode is closed.
    if (auto m = effective_mode(acl->modes, q.surface)) return from_mode(K::EndpointMode, *m);
  }
  blanket_seen |= store.node.modes.all.has_value();
  if (auto m = effective_mode(store.node.modes, q.surface)) return from_mode(K::NodeMode, *m);

  std::optional<Mode> captured;
  for (auto& row : store.captured_subnets) {
    if (!shared(q, row.subnet)) continue;
    blanket_seen |= row.modes.all.has_value();
    auto m = effective_mode(row.modes, q.surface);
    if (!m) continue;
    // Closed wins in whatever order the shared subnets come: Open then Closed, and Closed then
    // Open, both end as Closed.
    if (*m == Mode::Closed)
      captured = Mode::Closed;
    else if (!captured)
      captured = Mode::Open;
  }
  if (captured) return from_mode(K::CapturedSubnetMode, *captured);

  // Both tiers allow, and only the label differs. A Closed node blanket that did not reach a
  // default-open surface gives SurfaceDefaultOpen; with no blanket met on the way it is
  // ImplicitOpen.
  const bool default_open_tier = surface_default_open(q.surface) && blanket_seen;
  return AccessDecision{
      DecisionTier{default_open_tier ? K::SurfaceDefaultOpen : K::ImplicitOpen, std::nullopt},
      true};
}

}  // namespace qel::store::access
