// The rules an answered knock writes: one allow rule into an endpoint's rule list,
// through the same node-grant check every rule change passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/access/access_records.hpp"

namespace qel::store::knock {

// None when the rule was written (added, replaced or already there); otherwise the
// text of why it was declined. The store is changed in memory only.
std::optional<std::string> write_grant(AccessStore& store, std::string_view endpoint, const AccessRule& rule,
                                       bool engine_room, bool admit_node);

}  // namespace qel::store::knock
