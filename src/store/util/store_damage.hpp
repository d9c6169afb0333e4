// The state files beyond the subnet store, the roster and daemon.json (each of which
// the views name on a line of its own) that are served from a fallback while they are
// damaged, and never written over until repaired or restored: what the node status and
// the daemon's log name.
#pragma once

#include <string>
#include <vector>

namespace qel::store {

struct DamagedStore {
  std::string store;     // "access", "visibility", ...
  std::string damage;    // "{what} unreadable at {path}: {cause}"
  std::string fallback;  // what is served meanwhile: "served as empty", ...
  bool operator==(const DamagedStore&) const = default;
};

// The damaged ones, in a fixed order; empty when every file reads or is missing.
std::vector<DamagedStore> damaged_stores();

}  // namespace qel::store
