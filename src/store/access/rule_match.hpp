// Single-rule helpers of the access decision: the matcher that finds
// the first applicable rule of one subject kind in a rule list, surface coverage, and
// whether two rules address the same thing; with the refusal texts of rule changes and
// of unreadable access and knock stores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/access/access_records.hpp"

namespace qel::store::access {

// The question the access decision answers.
struct AccessQuery {
  std::string target;                      // the local endpoint reached; empty for the node
  std::string surface;                     // a control-surface name
  std::string sender_node;                 // hexadecimal node id; may be empty
  std::vector<std::string> shared_subnets; // subnets the sending node shares with us
  std::optional<std::string> sender_endpoint;
  bool local_sender = false;               // the sender runs on this node
  bool agent_caller = true;                // false only for the user class
};

enum class SubjectKind : std::uint8_t { SenderEndpoint, Node, SubnetWildcard };

SubjectKind subject_kind(const Subject& s);

// True when the list is empty or holds the surface (A-Z folded on both sides).
bool surface_list_contains(std::span<const std::string> surfaces, std::string_view surface);
inline bool surface_list_contains(const AccessRule& rule, std::string_view surface) {
  return surface_list_contains(rule.surfaces, surface);
}

// The first rule, in list order, whose subject is of `kind`, that covers `surface`,
// whose origin admits the caller and whose subject names the sender (byte for byte).
const AccessRule* match_rule(std::span<const AccessRule> rules, std::string_view surface,
                             const AccessQuery& query, SubjectKind kind);

// Same subject kind and text, same origin, same set of surface names (order and
// repeats aside, letter case counting). Decision and provenance are not compared.
bool same_rule_scope(const AccessRule& a, const AccessRule& b);

// Why adding an access rule was refused.
struct AddRuleRefusal {
  struct AdmitNodeUnconfirmed {
    std::optional<std::string> node;
    bool operator==(const AdmitNodeUnconfirmed&) const = default;
  };
  struct EndpointCannotAdmitNode {
    std::string surface;
    bool closed = false;
    bool operator==(const EndpointCannotAdmitNode&) const = default;
  };
  struct NodeScopeNeedsEngineRoom {
    bool operator==(const NodeScopeNeedsEngineRoom&) const = default;
  };
  std::variant<AdmitNodeUnconfirmed, EndpointCannotAdmitNode, NodeScopeNeedsEngineRoom> v;

  std::string text() const;
  bool operator==(const AddRuleRefusal&) const = default;
};

// "access store unreadable at {path}: {error}"
std::string unreadable_access_store_text(std::string_view path, std::string_view error);
// "knock inbox at {path} could not be read ({error}) — pending knocks cannot be listed
// or answered until it is repaired"
std::string unreadable_knock_store_text(std::string_view path, std::string_view error);

}  // namespace qel::store::access
