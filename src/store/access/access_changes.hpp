// Changes to the access store's rules and postures, and the queries the access
// commands ask of it. Every operation works on a store already in memory; loading it
// and saving it afterwards are the caller's steps, so a refused change is simply not
// saved.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "store/access/access_records.hpp"
#include "store/access/rule_match.hpp"

namespace qel::store::access {

struct RuleChange {
  AccessRule rule;
  std::optional<std::string> endpoint;  // none: a node-scope rule
  bool remove = false;                  // remove the rule's slot instead of adding
};

enum class RuleEffect : std::uint8_t { Added, Replaced, Removed, Unchanged };

// Adds, replaces or removes one rule in place. `engine_room`: the caller holds the
// engine room's node-wide authority; `admit_node`: the user confirmed that a rule
// about a node may admit that whole machine. A refusal leaves the store untouched.
qel::Result<RuleEffect, AddRuleRefusal> add_rule(AccessStore& store, const RuleChange& change,
                                                 bool engine_room, bool admit_node);

// Removes every entry with exactly that id; true when one was removed.
bool forget_endpoint(AccessStore& store, std::string_view endpoint);
// Deletes every rule on the endpoint's chain whose subject is that node, whatever its
// decision; true when any was deleted.
bool revoke_node(AccessStore& store, std::string_view endpoint, std::string_view node);
// Closes the endpoint's blanket mode when it has neither a blanket nor a per-surface
// mode; true when it did.
bool close_unset_posture(AccessStore& store, std::string_view endpoint);
// Sets the blanket mode of the subnet's captured row (appending one when missing);
// true when the stored mode changed.
bool set_captured_subnet_mode(AccessStore& store, std::string_view subnet, Mode mode);
// Replaces every key that names the surface (letter case aside) with the surface as
// given.
void set_node_surface_mode(AccessStore& store, std::string_view surface, Mode mode);
bool unset_node_surface_mode(AccessStore& store, std::string_view surface);

// Every surface that is not open by default is closed by posture and no allow rule, on
// the endpoint's chain or on the node tier, covers it.
bool endpoint_locked_down(const AccessStore& store, std::string_view endpoint);
// The ids of every sender-endpoint subject, endpoint chains first, then the node tier;
// repeats kept.
std::vector<std::string> rule_sender_endpoints(const AccessStore& store);
// The command line that removes `rule` from `scope` (an endpoint id, or "node").
std::string format_rule_remove_command(std::string_view scope, const AccessRule& rule);

// The subject's own text: the endpoint id, the node id or the subnet name.
const std::string& subject_value(const Subject& s);
// "endpoint:{id}", "node:{node}" or "subnet:{name}".
std::string subject_text(const Subject& s);

}  // namespace qel::store::access
