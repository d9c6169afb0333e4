// Which subnet (and which seeds) a subnet command works on.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/trust/subnet.hpp"

namespace qel::cli {

struct SeedsResolved {
  std::string name;
  store::Seed seed;
  std::optional<store::Seed> admin_seed;  // only when this call created the subnet
};
struct SeedsAmbiguous {
  std::vector<std::string> names;  // in store order
};
struct SeedsNoSubnets {};
struct SeedsNoSuchSubnet {
  std::string name;
};
struct SeedsAlreadyExists {
  std::string name;
};
struct SeedsUnusable {
  std::string text;  // the subnet's name, or the store's error text
};

using SubnetSeeds =
    std::variant<SeedsResolved, SeedsAmbiguous, SeedsNoSubnets, SeedsNoSuchSubnet, SeedsAlreadyExists, SeedsUnusable>;

struct SubnetCreation {
  std::string name;
  std::optional<store::Mode> mode;
};

// With a creation request the store is changed in memory; the caller saves it.
SubnetSeeds resolve_subnet_seeds(store::SubnetStore& store, const std::optional<std::string>& name,
                                 const std::optional<SubnetCreation>& create);

}  // namespace qel::cli
