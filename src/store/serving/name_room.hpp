// Room in the serving registry's file. A name no entry holds is kept so that its
// source gets it back when served again, but only while there is room: a change that
// would make the file pass its bound first lets go of such names, those that went
// unheld longest ago first. A name an entry holds is never let go. When each name was
// let go is kept beside the registry (serve/released), a file only this ordering reads:
// one missing or damaged leaves every unheld name as old as the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "store/serving/serving.hpp"

namespace qel::store::serving {

// When each name an entry held was let go by it, in ms since the Unix epoch.
struct ReleasedNames {
  std::uint32_t schema_version = 1;
  std::map<std::string, std::uint64_t> released_at_ms;
  static const proto::json::RecordDef<ReleasedNames>& json_def();
  bool operator==(const ReleasedNames&) const = default;
};

// "released" beside the registry file.
Path released_path(const Path& registry_file);
// What the file says; empty when it is missing, unreadable or damaged.
ReleasedNames read_released(const Path& file);

// The names the registry's entries hold.
std::set<std::string> held_names(const ServingRegistry& reg);

// Lets go of unheld names, the longest unheld first (a name with no time before any
// with one, then in key order), until the registry's text is at most `target` bytes or
// no unheld name is left; a base name goes with its counter, and only once no numbered
// name of it is left. The names let go.
std::size_t let_go_for_room(ServingRegistry& reg, const ReleasedNames& released, std::size_t target);

// A save within the file's bound: whether it was written, and how many names were let
// go to make room. When it was not, nothing was written and `entries` fill the bound,
// or one of them passes it alone.
struct RoomedSave {
  bool saved = false;
  std::size_t names_let_go = 0;
  std::size_t entries = 0;
  bool one_entry_passes = false;
};
// Saves `reg` to `file` unless its text would pass `bound` bytes even with every unheld
// name let go. The names the turn's entries held when it read the file (`held_before`)
// and no longer hold are noted as let go at `now_ms`.
IoResult<RoomedSave> save_within(ServingRegistry& reg, const Path& file, const std::set<std::string>& held_before,
                                 std::uint64_t now_ms, std::size_t bound);

}  // namespace qel::store::serving
