/*
 * Settles which subnet record a command works on, trying a creation request first, then a given
 * name, then the store's sole record, and returns the seeds or the reason there are none.
 */
#include "cli/route/subnet_seeds.hpp"

namespace qel::cli {

namespace {

SubnetSeeds chosen(const store::SubnetRecord& rec) {
  if (auto seed = rec.seed()) return SeedsResolved{rec.name, *seed, std::nullopt};
  return SeedsUnusable{rec.name};
}

}  // namespace

SubnetSeeds resolve_subnet_seeds(store::SubnetStore& s, const std::optional<std::string>& name,
                                 const std::optional<SubnetCreation>& create) {
  namespace sn = store::subnet;
  if (create) {
    auto added = sn::create_record(s, create->name, create->mode);
    if (!added) {
      if (added.error().kind == sn::SubnetStoreError::Kind::AlreadyExists) return SeedsAlreadyExists{create->name};
      return SeedsUnusable{added.error().text()};
    }
    // A new record needs both seeds to count as resolved, whereas chosen() asks for one and leaves
    // admin_seed empty.
    auto seed = added->seed();
    auto admin = added->admin_seed();
    if (seed && admin) return SeedsResolved{added->name, *seed, *admin};
    return SeedsUnusable{added->name};
  }
  if (!name) {
    if (s.subnets.empty()) return SeedsNoSubnets{};
    // Two records and no name give SeedsAmbiguous with both names.
    if (s.subnets.size() > 1) {
      SeedsAmbiguous a;
      for (const auto& r : s.subnets) a.names.push_back(r.name);
      return a;
    }
    return chosen(s.subnets.front());
  }
  const store::SubnetRecord* rec = sn::find_record(s, *name);
  if (!rec) return SeedsNoSuchSubnet{*name};
  return chosen(*rec);
}

}  // namespace qel::cli
