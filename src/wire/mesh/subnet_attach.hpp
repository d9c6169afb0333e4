// Whether this node serves a subnet: it knows the subnet and is not detached from it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::wire {

// Readers of the node's stores, called on every check. Each gives an empty list when
// its file is missing or does not read.
struct SubnetAttachmentStores {
  std::function<std::vector<std::string>()> subnet_names;    // names in subnet.json
  std::function<std::vector<std::string>()> detached_names;  // detached set of attachment.json
};

// True when a stored subnet has exactly this name (no folding, no trimming) and the
// attachment record does not list it as detached. The attachment file is read only
// for a known subnet.
bool subnet_attached(const SubnetAttachmentStores& stores, std::string_view name);

}  // namespace qel::wire
