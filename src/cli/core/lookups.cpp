#include "cli/core/lookups.hpp"

namespace qel::cli {

std::optional<std::string> first_member_subnet(std::span<const std::string> subnets,
                                               const store::RosterStore& roster, std::string_view node_key) {
  for (const auto& name : subnets)
    if (roster.member_index(name, node_key)) return name;
  return std::nullopt;
}

}  // namespace qel::cli
