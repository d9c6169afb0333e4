// Small look-ups several commands share.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/trust/subnet_records.hpp"

namespace qel::cli {

// The first of `subnets` (in the order given) in which the node is a live member; a
// tombstoned membership does not count.
std::optional<std::string> first_member_subnet(std::span<const std::string> subnets,
                                               const store::RosterStore& roster, std::string_view node_key);

}  // namespace qel::cli
