/*
 * Reads and rewrites the per-subnet snapshot files and the small meta files beside them. Snapshots
 * come in through the size-bounded read and the wire parser and go out through write_atomic, which
 * replaces a whole file at a time. The longest path is the rekey repair: holding the directory's
 * lock file, it reads one subnet's rows, has find_superseded pick the old nodes, tombstones those
 * in the roster, rewrites the subnet file without their rows and adds them to the eviction file.
 */
#include "net/registry/registry_files.hpp"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "net/registry/registry_bounds.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "wire/files/roster_snapshot.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::net::registry {

namespace {

using ojson = nlohmann::ordered_json;

// None covers a file that could not be read, one past the size bound included, as well as text the
// parser refuses; the caller cannot tell these apart.
std::optional<SubnetRegistry> read_registry(const Path& file) {
  auto text = read_snapshot_text(file);
  if (!text) return std::nullopt;
  auto snap = wire::read_subnet_registry(*text);
  if (!snap) return std::nullopt;
  return SubnetRegistry::from_snapshot(std::move(*snap));
}

}  // namespace

Path heard_meta_path(const Path& dir) { return dir / "heard.meta"; }
Path withdrawn_meta_path(const Path& dir) { return dir / "withdrawn.meta"; }
Path repair_evict_path(const Path& dir) { return dir / "repair-evict.meta"; }
// The suffix is appended, not swapped in as an extension, so a subnet called `a.b` gets `a.b.json`
// and stays apart from `a.json`.
Path subnet_file(const Path& dir, std::string_view subnet) { return dir / (std::string(subnet) + ".json"); }

platform::fs::IoResult<void> write_atomic(const Path& target, std::string_view bytes) {
  // The temporary sits beside its target, so the rename stays within one directory and can replace
  // the file in one step.
  const Path tmp = target.string() + "." + std::to_string(::getpid()) + "." +
                   std::to_string(platform::fs::next_atomic_seq()) + ".tmp";
  return platform::fs::write_file_atomic_via(target, tmp, bytes,
                                             platform::fs::RenamePlan{5, std::chrono::milliseconds(20), true});
}

qel::Result<platform::FileLock, platform::IoError> lock_files(const Path& dir) { return store::lock_for_update(dir); }

std::string heard_text(const std::map<std::string, std::uint64_t>& heard) {
  ojson o = ojson::object();
  // Appended as they come: the keys are unique, and the object's own insert would look
  // each one up among those before it.
  auto& members = static_cast<ojson::object_t::Container&>(o.get_ref<ojson::object_t&>());
  members.reserve(heard.size());
  for (const auto& [node, ms] : heard) members.emplace_back(node, ms);
  return proto::json::to_pretty(o);
}

std::string node_set_text(const std::set<std::string>& nodes) {
  ojson a = ojson::array();
  for (const auto& n : nodes) a.push_back(n);
  return proto::json::to_pretty(a);
}

// An empty array gives an empty set, which is a different answer from none. Duplicates collapse,
// and one element that is not a string refuses the whole text.
std::optional<std::set<std::string>> parse_node_set(std::string_view text) {
  auto v = proto::json::parse_value(text);
  if (!v || !v->get().is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& e : v->get()) {
    if (!e.is_string()) return std::nullopt;
    out.insert(e.get<std::string>());
  }
  return out;
}

// A file counts once its row was dropped and the write succeeded; a subnet that held no such row
// is not written at all.
std::size_t drop_node_rows_in(const Path& dir, std::string_view endpoint_id, std::string_view node) {
  std::size_t rewritten = 0;
  for (auto& [subnet, reg] : read_rows_dir(dir))
    if (drop_node_row(reg, endpoint_id, node) &&
        write_atomic(subnet_file(dir, subnet), wire::write_roster_snapshot(reg.snapshot())))
      ++rewritten;
  return rewritten;
}

std::vector<std::string> find_superseded(const SubnetRegistry& reg, std::string_view label,
                                         std::string_view machine_id, std::string_view new_node,
                                         std::string_view self_node) {
  std::vector<std::string> out;
  for (const auto& [_, rows] : reg.by_id)
    for (const auto& r : rows) {
      // Label and machine id must both be present and equal: a row that lacks either is no
      // evidence of the same machine.
      if (r.node == new_node || r.node == self_node || !r.node_label || *r.node_label != label || !r.machine_id ||
          *r.machine_id != machine_id)
        continue;
      // One node may have rows under several endpoints; it is listed once, at its first row. A set
      // would lose that order.
      if (std::find(out.begin(), out.end(), r.node) == out.end()) out.push_back(r.node);
    }
  return out;
}

std::vector<RekeyRecord> repair_rekeyed_machine(store::RosterStore& roster, std::string_view subnet,
                                                std::string_view new_node, std::string_view label,
                                                std::string_view machine_id, const Path& dir,
                                                std::string_view self_node) {
  const Path file = subnet_file(dir, subnet);
  // Unlocked, a prune's rewrite between this read and the write below would be undone.
  auto files = lock_files(dir);
  auto reg = read_registry(file);
  // Leaving here, or below when nothing is superseded, happens before the roster or a file is
  // changed.
  if (!reg) return {};
  const auto old = find_superseded(*reg, label, machine_id, new_node, self_node);
  if (old.empty()) return {};
  std::vector<RekeyRecord> out;
  for (const auto& node : old) {
    roster.tombstone(subnet, node, std::to_string(platform::clock::now_ms()));
    proto::oneline::emit("MACHINE_REKEYED:" + std::string(subnet) + " machine '" + std::string(label) + "' (id " +
                         short_id(machine_id) + "\xE2\x80\xA6): last seen as " + short_id(node) +
                         "\xE2\x80\xA6, now presents " + short_id(new_node) +
                         "\xE2\x80\xA6 (roster tombstoned \xE2\x80\x94 awareness only, not a block)");
    out.push_back({std::string(label), std::string(machine_id), node, std::string(new_node)});
  }
  const std::set<std::string> gone(old.begin(), old.end());
  // An endpoint id left without rows goes from the map too; erase returns the next iterator, so
  // that branch must not advance again.
  for (auto it = reg->by_id.begin(); it != reg->by_id.end();) {
    std::erase_if(it->second, [&](const Instance& r) { return gone.count(r.node) > 0; });
    it = it->second.empty() ? reg->by_id.erase(it) : std::next(it);
  }
  (void)write_atomic(file, wire::write_roster_snapshot(reg->snapshot()));
  // The write below replaces the whole file, so ids still waiting in it are merged in first: with
  // `b` waiting and `a` found now, it ends up holding both.
  std::set<std::string> pending;
  if (auto text = platform::fs::read_state_file(repair_evict_path(dir)))
    if (auto set = parse_node_set(*text)) pending = std::move(*set);
  pending.insert(gone.begin(), gone.end());
  (void)write_atomic(repair_evict_path(dir), node_set_text(pending));
  return out;
}

}  // namespace qel::net::registry
