/*
 * Decides by two linear searches, of the known names and then of the detached ones.
 */
#include "wire/mesh/subnet_attach.hpp"

#include <algorithm>

namespace qel::wire {

bool subnet_attached(const SubnetAttachmentStores& stores, std::string_view name) {
  const auto names = stores.subnet_names ? stores.subnet_names() : std::vector<std::string>{};
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  // An unset reader counts as an empty list: without this one, a known subnet is attached.
  const auto detached =
      stores.detached_names ? stores.detached_names() : std::vector<std::string>{};
  return std::find(detached.begin(), detached.end(), name) == detached.end();
}

}  // namespace qel::wire
