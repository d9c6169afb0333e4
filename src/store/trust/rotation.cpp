/*
 * Keeps the deferred seed rotations as a JSON map from subnet name to deadline, revokees and
 * optional admin seed, and carries out those that have come due. Functions that take a
 * RotationPending& change memory only; their change reaches disk when they run inside modify_at,
 * which holds the lock from load to save. rotate_due nests the subnet store's modify inside that
 * lock, so the pending file is locked first and subnet.json is written before any entry is
 * cleared.
 */
#include "store/trust/rotation.hpp"

#include <algorithm>

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "store/trust/subnet.hpp"
#include "store/util/store_file.hpp"
#include "store/util/util.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::Write;

// The admin field is left out while it is none, and a file without it reads back as none.
const proto::json::RecordDef<PendingRotation>& PendingRotation::json_def() {
  static const proto::json::RecordDef<PendingRotation> d{
      "PendingRotation",
      {
          field("deadline_ms", &PendingRotation::deadline_ms),
          field("revokees", &PendingRotation::revokees),
          field("pending_admin_hex", &PendingRotation::pending_admin_hex, Read::OptionalDefaultNone, Write::SkipNone),
      }};
  return d;
}

const proto::json::RecordDef<RotationPending>& RotationPending::json_def() {
  static const proto::json::RecordDef<RotationPending> d{
      "RotationPending", {field("subnets", &RotationPending::subnets, Read::Defaulted)}};
  return d;
}

}  // namespace qel::store

namespace qel::store::rotation {

RotationPending load() { return read_at(perch::rotation_pending_path()); }

RotationPending read_at(const Path& path) {
  auto text = store::read_state(path);
  if (!text) return {};
  auto map = read_store_record<RotationPending>(*text);
  if (!map) return {};
  return std::move(*map);
}

IoResult<void> save(const RotationPending& map) { return save_at(map, perch::rotation_pending_path()); }

std::optional<std::string> damage_at(const Path& path) {
  return record_file_damage<RotationPending>(path, "rotation-pending store");
}

std::optional<std::string> damage() { return damage_at(perch::rotation_pending_path()); }

// Takes no lock: a caller that loaded the map earlier would write over whatever was saved in
// between, which is why changes go through modify_at.
IoResult<void> save_at(const RotationPending& map, const Path& path) {
  // Saving what a reader made of a damaged file would drop every rotation it holds.
  if (auto damaged = damage_at(path)) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, unwritten(*damaged)));
  // A bare file name has an empty parent path, with nothing to create.
  if (path.has_parent_path())
    if (auto made = platform::fs::create_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  return save_state(path, proto::json::to_pretty_record(map), false);
}

IoResult<void> modify(const std::function<bool(RotationPending&)>& change) {
  return modify_at(perch::rotation_pending_path(), change);
}

IoResult<void> modify_at(const Path& path, const std::function<bool(RotationPending&)>& change) {
  auto lock = lock_for_update(path);
  if (!lock) return std::unexpected(lock.error());
  // Checked before `change` runs, not just in save_at: read_at would hand it an empty map, and a
  // `change` returning false would then report success on a damaged file.
  if (auto damaged = damage_at(path)) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, unwritten(*damaged)));
  RotationPending map = read_at(path);
  if (!change(map)) return {};
  return save_at(map, path);
}

void schedule(RotationPending& map, std::string_view subnet, const std::vector<std::string>& revokees,
              std::uint64_t deadline_ms) {
  auto [it, fresh] = map.subnets.try_emplace(std::string(subnet), PendingRotation{deadline_ms, {}, std::nullopt});
  PendingRotation& entry = it->second;
  // A later call can bring the deadline forward but not push it back: with 5000 held, 8000 leaves
  // 5000 and 3000 replaces it.
  if (!fresh) entry.deadline_ms = std::min(entry.deadline_ms, deadline_ms);
  for (const auto& id : revokees)
    if (std::find(entry.revokees.begin(), entry.revokees.end(), id) == entry.revokees.end()) entry.revokees.push_back(id);
}

bool set_pending_admin(RotationPending& map, std::string_view subnet, const Seed& seed) {
  auto it = map.subnets.find(std::string(subnet));
  if (it == map.subnets.end()) return false;
  // The first seed wins, and the result is true even when the new one is ignored;
  // pending_admin_seed tells which is held.
  if (!it->second.pending_admin_hex) it->second.pending_admin_hex = subnet::seed_hex(seed);
  return true;
}

std::optional<Seed> pending_admin_seed(const RotationPending& map, std::string_view subnet) {
  auto it = map.subnets.find(std::string(subnet));
  if (it == map.subnets.end() || !it->second.pending_admin_hex) return std::nullopt;
  return subnet::parse_seed_hex(*it->second.pending_admin_hex);
}

std::vector<std::string> due_subnets(const RotationPending& map, std::uint64_t now_ms) {
  std::vector<std::string> out;
  for (const auto& [name, entry] : map.subnets)
    if (entry.deadline_ms <= now_ms) out.push_back(name);
  return out;
}

bool clear_subnet(RotationPending& map, std::string_view subnet) { return map.subnets.erase(std::string(subnet)) > 0; }

qel::Result<std::vector<RotationOutcome>, std::string> rotate_due(const Path& pending, const Path& subnets,
                                                                 std::uint64_t now_ms,
                                                                 const std::vector<std::string>& only) {
  // `only` narrows the due set and forces nothing: a subnet named there whose deadline is still
  // ahead is left out.
  auto due_of = [&](const RotationPending& map) {
    auto due = due_subnets(map, now_ms);
    if (!only.empty())
      std::erase_if(due, [&](const std::string& n) { return std::find(only.begin(), only.end(), n) == only.end(); });
    return due;
  };
  std::vector<RotationOutcome> done;
  // Most passes find nothing due and take no lock.
  if (due_of(read_at(pending)).empty()) return done;
  // Carries the subnet store's error out of the callback, whose bool can only say whether to save.
  std::optional<std::string> unwritten_seeds;
  auto cleared = modify_at(pending, [&](RotationPending& map) {
    done.clear();
    // Worked out again under the lock, since another pass may have cleared entries after the
    // unlocked look above.
    const auto due = due_of(map);
    if (due.empty()) return false;
    auto wrote = subnet::modify_at(subnets, [&](SubnetStore& s) -> subnet::Result<bool> {
      done.clear();
      bool changed = false;
      for (const auto& name : due) {
        auto& out = done.emplace_back();
        out.subnet = name;
        const auto admin = pending_admin_seed(map, name);
        auto r = subnet::rotate_seed(s, name, admin);
        if (!r) {
          out.skipped = r.error().text();
          // One subnet that cannot rotate does not stop the others; its reason goes into its
          // outcome.
          continue;
        }
        changed = true;
        out.epoch = r->epoch;
        // True when no replacement admin seed was pending and the rotated subnet still has one.
        out.admin_kept = !admin && r->admin_seed();
      }
      return changed;
    });
    if (!wrote) {
      unwritten_seeds = wrote.error().text();
      return false;
    }
    // Skipped subnets are cleared along with the rotated ones, so a skip is reported once and not
    // retried by later passes.
    for (const auto& name : due) (void)clear_subnet(map, name);
    return true;
  });
  // Looked at first because modify_at returns success when its callback declines to save, so
  // `cleared` alone would hide this failure.
  if (unwritten_seeds) return std::unexpected(*unwritten_seeds);
  if (!cleared) return std::unexpected(cleared.error().text);
  return done;
}

}  // namespace qel::store::rotation
