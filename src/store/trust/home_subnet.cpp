/*
 * Settles on one subnet name, or on an error that carries the names its message needs, from the
 * arguments alone.
 */
#include "store/trust/home_subnet.hpp"

#include "platform/result.hpp"

namespace qel::store {

std::string HomeSubnetError::text() const {
  if (kind == Kind::NotMember) {
    // A default-built error is NotMember with no names; the check keeps front() off an empty
    // vector and prints ''.
    return "not a member of subnet '" + (names.empty() ? std::string() : names.front()) +
           "' \u2014 cannot home an endpoint there";
  }
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ", ";
    joined += names[i];
  }
  return "this node holds " + std::to_string(names.size()) + " subnets (" + joined +
         ") \u2014 pass --subnet <name> (home is assigned at creation, no guessing)";
}

qel::Result<std::optional<std::string>, HomeSubnetError> pick_candidate(
    std::span<const SubnetRecord> candidates, const std::optional<std::string>& requested) {
  if (requested) {
    // A request is never swapped for another subnet: asking for "ops" while holding only "lab"
    // fails, though "lab" is the sole candidate.
    for (const auto& c : candidates)
      if (c.name == *requested) return std::optional<std::string>(*requested);
    return std::unexpected(HomeSubnetError{HomeSubnetError::Kind::NotMember, {*requested}});
  }
  // This is success without a value, so a caller must test the optional as well as the result.
  if (candidates.empty()) return std::optional<std::string>{};
  if (candidates.size() == 1) return std::optional<std::string>(candidates.front().name);
  HomeSubnetError e{HomeSubnetError::Kind::Ambiguous, {}};
  for (const auto& c : candidates) e.names.push_back(c.name);
  return std::unexpected(std::move(e));
}

}  // namespace qel::store
