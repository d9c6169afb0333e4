// The access decision: may this sender reach this local endpoint on this surface?
// A pure function of a loaded access store and a query, evaluated tier by tier from
// the most specific statement to the most general.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/access/access_records.hpp"
#include "store/access/rule_match.hpp"

namespace qel::store::access {

// Where an answer came from, in evaluation order.
struct DecisionTier {
  enum class Kind : std::uint8_t {
    EndpointRule,
    NodeScopeRule,
    EndpointMode,
    NodeMode,
    CapturedSubnetMode,
    SurfaceDefaultOpen,
    ImplicitOpen,
  };
  Kind kind = Kind::ImplicitOpen;
  std::optional<Subject> subject;  // the matched rule's, for the two rule tiers

  // As in refusal lines: `NodeMode`, `EndpointRule(SenderEndpoint { id: "a" })`.
  std::string text() const;
  bool operator==(const DecisionTier&) const = default;
};

struct AccessDecision {
  DecisionTier tier;
  bool allowed = true;
  bool operator==(const AccessDecision&) const = default;
};

// `SenderEndpoint { id: "a" }`, `Node { node: "…" }`, `SubnetWildcard { subnet: "lab" }`;
// the text in debug quoting.
std::string subject_debug_text(const Subject& s);

// The per-surface mode when set; otherwise unset for a surface open by default;
// otherwise the blanket mode.
std::optional<Mode> effective_mode(const Modes& modes, std::string_view surface);

// The rule that decides a query, and the tier it sits in; no rule when a posture does.
struct RuleHit {
  DecisionTier::Kind tier = DecisionTier::Kind::NodeScopeRule;
  const AccessRule* rule = nullptr;
};
RuleHit deciding_rule(const AccessStore& store, const AccessQuery& query);

// The husk mark is not looked at: callers that treat an unreadable store differently
// test it before they ask.
AccessDecision evaluate_access(const AccessStore& store, const AccessQuery& query);

}  // namespace qel::store::access
