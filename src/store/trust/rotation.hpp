// rotation-pending.json in the identity directory: the deferred seed rotations of the
// node's subnets. A revoke records one with a deadline; the brain rotates every subnet
// whose deadline has passed and clears its entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/util/util.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}

namespace qel::store {

struct PendingRotation {
  std::uint64_t deadline_ms = 0;
  std::vector<std::string> revokees;             // no duplicates, in the order added
  std::optional<std::string> pending_admin_hex;  // 40 hex digits; a secret
  static const proto::json::RecordDef<PendingRotation>& json_def();
  bool operator==(const PendingRotation&) const = default;
};

struct RotationPending {
  std::map<std::string, PendingRotation> subnets;  // ascending byte order of the names
  static const proto::json::RecordDef<RotationPending>& json_def();
  bool operator==(const RotationPending&) const = default;
};

}  // namespace qel::store

namespace qel::store::rotation {

using Path = std::filesystem::path;

RotationPending load();
// Missing, unreadable or unparsable: the empty map.
RotationPending read_at(const Path& path);
// "rotation-pending store unreadable at {path}: {cause}" when the file is there and
// does not read; such a file is never written over (InvalidData).
std::optional<std::string> damage_at(const Path& path);
std::optional<std::string> damage();
// Pretty, no line feed after the closing brace; parents created; not durable.
IoResult<void> save(const RotationPending& map);
IoResult<void> save_at(const RotationPending& map, const Path& path);
// Load, change, save under the file's update lock, so that a revoke on the command line
// and the brain clearing a due rotation cannot lose each other's change. `change` says
// whether it changed the map; only then is it saved.
IoResult<void> modify(const std::function<bool(RotationPending&)>& change);
IoResult<void> modify_at(const Path& path, const std::function<bool(RotationPending&)>& change);

// Creates the entry, or keeps the earlier deadline; appends the identities not held yet.
void schedule(RotationPending& map, std::string_view subnet, const std::vector<std::string>& revokees,
              std::uint64_t deadline_ms);
// False when the subnet has no entry; a seed already recorded stays.
bool set_pending_admin(RotationPending& map, std::string_view subnet, const Seed& seed);
std::optional<Seed> pending_admin_seed(const RotationPending& map, std::string_view subnet);
// Names whose deadline is at or before `now_ms`, ascending.
std::vector<std::string> due_subnets(const RotationPending& map, std::uint64_t now_ms);
bool clear_subnet(RotationPending& map, std::string_view subnet);

// One subnet's part in a pass over the due rotations.
struct RotationOutcome {
  std::string subnet;
  std::optional<std::uint64_t> epoch;  // the new epoch; none when it could not rotate
  std::string skipped;                 // why not, when it could not
  bool admin_kept = false;             // rotated with the old admin key still in force
};

// Rotates the due subnets (those of `only`, when it names any) in name order, writing
// subnet.json once, and clears their entries: both under the pending file's lock, so the
// brain's pass and a forced revoke rotate one revoke once between them (a member left
// two epochs behind proves to no member). A failed write keeps every entry pending.
qel::Result<std::vector<RotationOutcome>, std::string> rotate_due(const Path& pending, const Path& subnets,
                                                                 std::uint64_t now_ms,
                                                                 const std::vector<std::string>& only = {});

}  // namespace qel::store::rotation
