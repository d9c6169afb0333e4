// Invite codes: what a redeemed code grants, as access rules for the redeemer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/access/access_records.hpp"
#include "store/knock/knock_records.hpp"

namespace qel::store::knock {

inline constexpr std::uint64_t code_life_ms = 86'400'000;
inline constexpr std::size_t redeem_limit = 10;

// An endpoint at a node, or (no endpoint) the humans of that node's machine.
struct RedeemerIdentity {
  std::optional<std::string> endpoint;
  std::string node;
};

struct GrantRuleSpec {
  Subject subject;
  std::vector<std::string> surfaces;
  RuleOrigin origin = RuleOrigin::Any;
  bool operator==(const GrantRuleSpec&) const = default;
};

struct CodeGrant {
  std::string target;
  std::vector<GrantRuleSpec> rules;
  bool admit_node = false;
  bool engine_room = false;  // a node-tier code grants with the engine room's authority
  bool operator==(const CodeGrant&) const = default;
};

// Surfaces that prove their sender (MSG) admit the redeemer itself; the others can
// only admit the redeemer's node; a code naming none admits the node on everything.
CodeGrant rules_for_grant(const KnockCode& code, const RedeemerIdentity& redeemer);

// The allow rule a grant writes, provenance "code-redeem".
AccessRule grant_rule(const GrantRuleSpec& spec);

// "that code is not valid (unknown or expired)", ...
std::string refusal_reason(KnockStore::RedeemRefusal r);

}  // namespace qel::store::knock
