#include "store/serving/name_room.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/util/store_file.hpp"
#include "store/util/util.hpp"

namespace qel::store::serving {

using proto::json::field;

const proto::json::RecordDef<ReleasedNames>& ReleasedNames::json_def() {
  static const proto::json::RecordDef<ReleasedNames> d{
      "ReleasedNames",
      {field("schema_version", &ReleasedNames::schema_version),
       field("released_at_ms", &ReleasedNames::released_at_ms)}};
  return d;
}

Path released_path(const Path& registry_file) { return registry_file.parent_path() / "released"; }

ReleasedNames read_released(const Path& file) {
  auto bytes = read_state(file);
  if (!bytes) return {};
  auto r = read_store_record<ReleasedNames>(*bytes);
  if (!r || r->schema_version != 1) return {};
  return std::move(*r);
}

std::set<std::string> held_names(const ServingRegistry& reg) {
  std::set<std::string> out;
  for (const auto& e : reg.entries) out.insert(e.served_name);
  return out;
}

namespace {

// About what one name adds to the registry's text, with its counter when it is a base.
std::size_t name_bytes(const ServingRegistry& reg, const std::string& name, const NameOwner& owner) {
  static const std::size_t empty = registry_text(ServingRegistry{}).size();
  ServingRegistry one;
  one.name_owners.emplace(name, owner);
  if (auto it = reg.next_suffix.find(name); it != reg.next_suffix.end()) one.next_suffix.emplace(name, it->second);
  return registry_text(one).size() - empty;
}

// One pass over the unheld names in their order, letting go until `excess` bytes are
// gone. A base waits for the last of its numbered names and goes right after it.
std::size_t let_go_pass(ServingRegistry& reg, const std::vector<std::string>& order, std::size_t excess) {
  std::map<std::string, std::size_t> numbered;  // base -> its numbered names still held in the history
  for (const auto& [name, _] : reg.name_owners)
    if (!reg.next_suffix.contains(name))
      if (auto b = numbered_base(name)) ++numbered[b->first];
  std::set<std::string> waiting;
  std::size_t freed = 0, gone = 0;
  auto drop = [&](const std::string& name) {
    auto it = reg.name_owners.find(name);
    if (it == reg.name_owners.end()) return;
    freed += name_bytes(reg, name, it->second);
    reg.name_owners.erase(it);
    reg.next_suffix.erase(name);
    ++gone;
  };
  for (const auto& name : order) {
    if (freed >= excess) break;
    if (!reg.name_owners.contains(name)) continue;
    if (reg.next_suffix.contains(name)) {
      if (numbered[name] == 0) drop(name);
      else waiting.insert(name);
      continue;
    }
    auto base = numbered_base(name);
    drop(name);
    if (base && --numbered[base->first] == 0 && waiting.erase(base->first)) drop(base->first);
  }
  return gone;
}

// Whether the largest entry would pass `bound` in a registry of its own, where no
// removal of others makes room for it.
bool one_entry_passes(const ServingRegistry& reg, std::size_t bound) {
  auto size = [](const ServedEntry& e) { return e.path.size() + e.served_name.size(); };
  auto it = std::max_element(reg.entries.begin(), reg.entries.end(),
                             [&](const auto& a, const auto& b) { return size(a) < size(b); });
  if (it == reg.entries.end()) return false;
  ServingRegistry alone;
  alone.entries.push_back(*it);
  if (auto o = reg.name_owners.find(it->served_name); o != reg.name_owners.end()) alone.name_owners.insert(*o);
  if (auto c = reg.next_suffix.find(it->served_name); c != reg.next_suffix.end()) alone.next_suffix.insert(*c);
  return registry_text(alone).size() > bound;
}

}  // namespace

std::size_t let_go_for_room(ServingRegistry& reg, const ReleasedNames& released, std::size_t target) {
  const auto held = held_names(reg);
  std::vector<std::pair<std::uint64_t, std::string>> unheld;
  for (const auto& [name, _] : reg.name_owners) {
    if (held.contains(name)) continue;
    auto at = released.released_at_ms.find(name);
    unheld.emplace_back(at == released.released_at_ms.end() ? 0 : at->second, name);
  }
  std::sort(unheld.begin(), unheld.end());
  std::vector<std::string> order;
  order.reserve(unheld.size());
  for (auto& [_, name] : unheld) order.push_back(std::move(name));
  // Each pass goes by what the names add to the text, which is near enough: the text
  // itself is measured again after it.
  std::size_t gone = 0;
  for (std::size_t size = registry_text(reg).size(); size > target;) {
    const std::size_t pass = let_go_pass(reg, order, size - target);
    if (pass == 0) break;
    gone += pass;
    size = registry_text(reg).size();
  }
  return gone;
}

IoResult<RoomedSave> save_within(ServingRegistry& reg, const Path& file, const std::set<std::string>& held_before,
                                 std::uint64_t now_ms, std::size_t bound) {
  const Path hint = released_path(file);
  ReleasedNames released = read_released(hint);
  const auto held = held_names(reg);
  bool noted = false;
  for (const auto& name : held_before)
    if (!held.contains(name) && reg.name_owners.contains(name)) {
      released.released_at_ms.insert_or_assign(name, now_ms);
      noted = true;
    }
  RoomedSave out;
  std::string text = registry_text(reg);
  if (text.size() > bound) {
    // Room for a while: the names go by the hundred rather than one a change.
    out.names_let_go = let_go_for_room(reg, released, bound - bound / 256);
    text = registry_text(reg);
    if (text.size() > bound) {
      out.entries = reg.entries.size();
      out.one_entry_passes = one_entry_passes(reg, bound);
      return out;
    }
  }
  if (auto s = save_registry_text(reg, text, file); !s) return std::unexpected(s.error());
  out.saved = true;
  if (!noted && out.names_let_go == 0) return out;
  // Only the unheld names still kept have a time; the rows are fewer and shorter than
  // the history's, so this file stays within the registry's bound.
  std::erase_if(released.released_at_ms,
                [&](const auto& row) { return held.contains(row.first) || !reg.name_owners.contains(row.first); });
  // Only an order: a failed write leaves the names as old as the others.
  (void)save_state(hint, proto::store_json::to_pretty(released), true);
  return out;
}

}  // namespace qel::store::serving
