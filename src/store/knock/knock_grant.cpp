#include "store/knock/knock_grant.hpp"

#include "store/access/access_changes.hpp"

namespace qel::store::knock {

std::optional<std::string> write_grant(AccessStore& store, std::string_view endpoint, const AccessRule& rule,
                                       bool engine_room, bool admit_node) {
  auto r = access::add_rule(store, {rule, std::string(endpoint), false}, engine_room, admit_node);
  if (!r) return r.error().text();
  return std::nullopt;
}

}  // namespace qel::store::knock
