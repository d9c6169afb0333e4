// The choice of an endpoint's home subnet from the subnet asked for and the subnets
// this node belongs to.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <expected>
#include <vector>

#include "platform/result.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::store {

struct HomeSubnetError {
  enum class Kind : std::uint8_t { NotMember, Ambiguous };
  Kind kind = Kind::NotMember;
  std::vector<std::string> names;  // NotMember: the requested name; Ambiguous: every candidate

  // "not a member of subnet 'x' — cannot home an endpoint there", or
  // "this node holds 2 subnets (a, b) — pass --subnet <name> (home is assigned at creation, no guessing)"
  std::string text() const;
  bool operator==(const HomeSubnetError&) const = default;
};

// A requested name must be a candidate's name; without one, no candidates give no
// name, one gives its name, more are ambiguous.
qel::Result<std::optional<std::string>, HomeSubnetError> pick_candidate(
    std::span<const SubnetRecord> candidates, const std::optional<std::string>& requested);

}  // namespace qel::store
