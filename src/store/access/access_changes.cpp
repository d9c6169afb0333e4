/*
 * Edits rules and modes inside an AccessStore that the caller has loaded, and answers questions
 * about the result. add_rule is the guarded path: it settles refusals first and then works on the
 * slot the change names, while the other edits apply at once. Bool results and RuleEffect tell the
 * caller what came of an edit. Removing an endpoint's rules also drops endpoint entries left with
 * neither rules nor modes.
 */
#include "store/access/access_changes.hpp"

#include <algorithm>
#include <variant>

#include "store/access/access.hpp"
#include "store/access/surfaces.hpp"

namespace qel::store::access {

namespace {

// A change widens access when it adds an allow or takes away a deny; other changes pass the node
// check below without question.
bool widens(const RuleChange& c) {
  return c.remove ? c.rule.decision == RuleDecision::Deny : c.rule.decision == RuleDecision::Allow;
}

// An empty surface list stands for every control surface, so it is spelled out here for code that
// checks surfaces one at a time.
std::vector<std::string> surfaces_or_all(const AccessRule& rule) {
  if (!rule.surfaces.empty()) return rule.surfaces;
  std::vector<std::string> all;
  for (const auto& s : CONTROL_SURFACES) all.emplace_back(s.name);
  return all;
}

// Why an endpoint may not admit a whole node with this change, if it may not.
std::optional<AddRuleRefusal> node_grant_refusal(const AccessStore& store, const RuleChange& c,
                                                 bool admit_node) {
  const auto* node = std::get_if<Subject::Node>(&c.rule.subject.value);
  if (!node || c.rule.origin == RuleOrigin::User || !widens(c)) return std::nullopt;
  if (!admit_node) return AddRuleRefusal{AddRuleRefusal::AdmitNodeUnconfirmed{node->node}};
  const std::string endpoint = c.endpoint.value_or("");
  const auto surfaces = surfaces_or_all(c.rule);
  // The stored setting has three states. False refuses at once and names the first surface, true
  // skips the posture check, and unset refuses on the first listed surface that the posture
  // closes: with a open and b closed, the refusal names b.
  if (store.endpoints_can_grant_nodes == false)
    return AddRuleRefusal{AddRuleRefusal::EndpointCannotAdmitNode{
        surfaces.front(), posture_closes(store, endpoint, surfaces.front())}};
  if (!store.endpoints_can_grant_nodes) {
    for (const auto& s : surfaces)
      if (posture_closes(store, endpoint, s))
        return AddRuleRefusal{AddRuleRefusal::EndpointCannotAdmitNode{s, true}};
  }
  return std::nullopt;
}

void drop_empty_acls(AccessStore& store) {
  std::erase_if(store.endpoints, [](const EndpointAcl& a) { return a.rules.empty() && a.modes.empty(); });
}

bool allows_surface(const std::vector<AccessRule>& rules, std::string_view surface) {
  return std::any_of(rules.begin(), rules.end(), [&](const AccessRule& r) {
    return r.decision == RuleDecision::Allow && surface_list_contains(r, surface);
  });
}

}  // namespace

qel::Result<RuleEffect, AddRuleRefusal> add_rule(AccessStore& store, const RuleChange& change,
                                                 bool engine_room, bool admit_node) {
  if (!change.endpoint && !engine_room)
    return std::unexpected(AddRuleRefusal{AddRuleRefusal::NodeScopeNeedsEngineRoom{}});
  // Both refusals come before acl_entry, which may append an entry, so a refused change leaves no
  // empty endpoint behind.
  if (!engine_room)
    if (auto refusal = node_grant_refusal(store, change, admit_node)) return std::unexpected(*refusal);

  auto& rules = change.endpoint ? acl_entry(store, *change.endpoint).rules : store.node.rules;
  auto same_slot = [&](const AccessRule& r) { return same_rule_scope(r, change.rule); };
  if (change.remove) {
    const auto removed = std::erase_if(rules, same_slot);
    // acl_entry may have appended an empty entry just to look for the rule, and this takes it out
    // again. Erasing can shift the endpoints vector, so the rules reference must not be used past
    // this point.
    if (change.endpoint) drop_empty_acls(store);
    return removed ? RuleEffect::Removed : RuleEffect::Unchanged;
  }
  auto it = std::find_if(rules.begin(), rules.end(), same_slot);
  if (it == rules.end()) {
    rules.push_back(change.rule);
    return RuleEffect::Added;
  }
  // Compared before the overwrite, since afterwards both decisions are equal. Unchanged speaks of
  // the decision only; the stored rule is overwritten either way.
  const bool flipped = it->decision != change.rule.decision;
  *it = change.rule;
  return flipped ? RuleEffect::Replaced : RuleEffect::Unchanged;
}

bool forget_endpoint(AccessStore& store, std::string_view endpoint) {
  return std::erase_if(store.endpoints, [&](const EndpointAcl& a) { return a.endpoint == endpoint; }) > 0;
}

bool revoke_node(AccessStore& store, std::string_view endpoint, std::string_view node) {
  auto it = std::find_if(store.endpoints.begin(), store.endpoints.end(),
                         [&](const EndpointAcl& a) { return a.endpoint == endpoint; });
  if (it == store.endpoints.end()) return false;
  const auto removed = std::erase_if(it->rules, [&](const AccessRule& r) {
    auto* n = std::get_if<Subject::Node>(&r.subject.value);
    return n && n->node == node;
  });
  // Leaving before the cleanup keeps a false result true to its word: the store has not been
  // altered at all.
  if (!removed) return false;
  drop_empty_acls(store);
  return true;
}

bool close_unset_posture(AccessStore& store, std::string_view endpoint) {
  auto& acl = acl_entry(store, endpoint);
  // An entry just appended by acl_entry has no modes and goes on to be closed, so a false result
  // never leaves a new entry behind.
  if (acl.modes.all || !acl.modes.per_surface.empty()) return false;
  acl.modes.all = Mode::Closed;
  return true;
}

bool set_captured_subnet_mode(AccessStore& store, std::string_view subnet, Mode mode) {
  for (auto& row : store.captured_subnets) {
    if (row.subnet != subnet) continue;
    if (row.modes.all == mode) return false;
    row.modes.all = mode;
    return true;
  }
  CapturedSubnetModes row;
  row.subnet = std::string(subnet);
  row.modes.all = mode;
  store.captured_subnets.push_back(std::move(row));
  return true;
}

// The old key goes first because keys match without regard to case but are stored as given.
// Assigning alone could leave both Chat and chat in the map, two modes for one surface.
void set_node_surface_mode(AccessStore& store, std::string_view surface, Mode mode) {
  (void)unset_node_surface_mode(store, surface);
  store.node.modes.per_surface[std::string(surface)] = mode;
}

bool unset_node_surface_mode(AccessStore& store, std::string_view surface) {
  return std::erase_if(store.node.modes.per_surface,
                       [&](const auto& kv) { return surface_name_eq(kv.first, surface); }) > 0;
}

bool endpoint_locked_down(const AccessStore& store, std::string_view endpoint) {
  const EndpointAcl* acl = find_acl(store, endpoint);
  for (const auto& s : CONTROL_SURFACES) {
    if (s.default_open) continue;
    if (!posture_closes(store, endpoint, s.name)) return false;
    // No particular sender is in question here, so an allow rule for a single subject is enough to
    // make the answer false, and deny rules are not weighed against it.
    if (acl && allows_surface(acl->rules, s.name)) return false;
    if (allows_surface(store.node.rules, s.name)) return false;
  }
  return true;
}

std::vector<std::string> rule_sender_endpoints(const AccessStore& store) {
  std::vector<std::string> ids;
  auto collect = [&](const std::vector<AccessRule>& rules) {
    for (const auto& r : rules)
      if (auto* e = std::get_if<Subject::SenderEndpoint>(&r.subject.value)) ids.push_back(e->id);
  };
  for (const auto& acl : store.endpoints) collect(acl.rules);
  collect(store.node.rules);
  return ids;
}

// For scope ep1, surfaces a and b, node n1 and origin User this gives: qel endpoint access remove
// ep1 --surfaces a,b --node n1 --origin user. Origin Any adds no flag.
std::string format_rule_remove_command(std::string_view scope, const AccessRule& rule) {
  std::string cmd = scope == "node" ? std::string("qel node access remove")
                                    : "qel endpoint access remove " + std::string(scope);
  cmd += " --surfaces ";
  if (rule.surfaces.empty()) {
    cmd += "ALL";
  } else {
    for (std::size_t i = 0; i < rule.surfaces.size(); ++i) cmd += (i ? "," : "") + rule.surfaces[i];
  }
  switch (subject_kind(rule.subject)) {
    case SubjectKind::SenderEndpoint: cmd += " --endpoint "; break;
    case SubjectKind::Node: cmd += " --node "; break;
    case SubjectKind::SubnetWildcard: cmd += " --any-of "; break;
  }
  cmd += subject_value(rule.subject);
  if (rule.origin == RuleOrigin::User) cmd += " --origin user";
  if (rule.origin == RuleOrigin::Agent) cmd += " --origin agent";
  return cmd;
}

// The reference points into the subject passed in and must not outlive it.
const std::string& subject_value(const Subject& s) {
  if (auto* e = std::get_if<Subject::SenderEndpoint>(&s.value)) return e->id;
  if (auto* n = std::get_if<Subject::Node>(&s.value)) return n->node;
  return std::get<Subject::SubnetWildcard>(s.value).subnet;
}

std::string subject_text(const Subject& s) {
  switch (subject_kind(s)) {
    case SubjectKind::SenderEndpoint: return "endpoint:" + subject_value(s);
    case SubjectKind::Node: return "node:" + subject_value(s);
    case SubjectKind::SubnetWildcard: return "subnet:" + subject_value(s);
  }
  return {};
}

}  // namespace qel::store::access
