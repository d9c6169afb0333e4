/*
 * Applies updates to a registry held in memory and answers lookups on it. A row passes through
 * accept_row, which drops hidden endpoints, then admit_instance, which turns away an id held by
 * another node, then an upsert that compares epochs. With a Room the upsert also charges the row's
 * size first. Ageing works from offline_since, which evict_aged_offline rebuilds on each pass and
 * drop_node_row trims. The pick and rest functions work on rows the caller hands in, and
 * read_rows_dir builds registries from stored snapshots.
 */
#include "net/registry/registry.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "net/registry/registry_bounds.hpp"
#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "store/perch/perch.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::net::registry {

namespace {

// Folds by byte value, without the locale. Bytes of non-ASCII letters pass through unchanged, so
// those letters match only when their bytes are equal.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Empty text counts as blank, because all_of is true on an empty range; display_name relies on
// this to ignore an empty label.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

// offline_since starts empty, so a row that was Offline before a reload gets its full age limit
// again, counted from the next ageing pass.
SubnetRegistry SubnetRegistry::from_snapshot(wire::RosterSnapshot snap) {
  SubnetRegistry reg;
  reg.by_id = std::move(snap.by_id);
  reg.node_labels = std::move(snap.node_labels);
  return reg;
}

wire::RosterSnapshot SubnetRegistry::snapshot() const { return wire::RosterSnapshot{by_id, node_labels}; }

std::string RowUpdate::collision_text() const {
  std::string s = "endpoint id '" + endpoint_id + "' already exists in this subnet on node(s): ";
  for (std::size_t i = 0; i < other_nodes.size(); ++i) {
    if (i) s += ", ";
    s += other_nodes[i];
  }
  return s;
}

// Looking up with operator[] creates the id when it is absent. That leaves no empty entry behind,
// because Stale is returned only when a row for the node was found. With a stored epoch of 5, an
// incoming 5 is Stale and a 6 replaces the row in its old position.
Upsert upsert_instance(SubnetRegistry& reg, std::string_view endpoint_id, Instance row) {
  auto& rows = reg.by_id[std::string(endpoint_id)];
  for (auto& stored : rows) {
    if (stored.node != row.node) continue;
    if (stored.epoch < row.epoch) {
      stored = std::move(row);
      return Upsert::Replaced;
    }
    return Upsert::Stale;
  }
  rows.push_back(std::move(row));
  return Upsert::Added;
}

RowUpdate admit_instance(SubnetRegistry& reg, std::string_view endpoint_id, Instance row, Room* room) {
  std::vector<std::string> others;
  // The search for other nodes comes before any epoch check or room charge, so a conflict alters
  // neither the registry nor the room. If node A holds the id at epoch 3, a row from node B at
  // epoch 9 is still a Conflict; B gets in only once A's row is gone.
  if (auto it = reg.by_id.find(std::string(endpoint_id)); it != reg.by_id.end())
    for (const auto& r : it->second)
      if (r.node != row.node) others.push_back(r.node);
  if (!others.empty())
    return RowUpdate{RowUpdate::Kind::Conflict, std::string(endpoint_id), std::move(others)};
  const Upsert done = room ? upsert_within(reg, endpoint_id, std::move(row), *room)
                           : upsert_instance(reg, endpoint_id, std::move(row));
  switch (done) {
    case Upsert::Added: return RowUpdate{RowUpdate::Kind::Added, {}, {}};
    case Upsert::Replaced: return RowUpdate{RowUpdate::Kind::Replaced, {}, {}};
    case Upsert::Refused: return RowUpdate{RowUpdate::Kind::Refused, {}, {}};
    case Upsert::Stale: break;
  }
  return RowUpdate{RowUpdate::Kind::Stale, {}, {}};
}

RowUpdate accept_row(SubnetRegistry& reg, const store::VisibilityStore& visibility,
                     std::string_view subnet, bool hidden_default, std::string_view endpoint_id,
                     Instance row, Room* room) {
  if (store::visibility::is_hidden(visibility, endpoint_id, subnet, hidden_default))
    return RowUpdate{RowUpdate::Kind::Hidden, {}, {}};
  return admit_instance(reg, endpoint_id, std::move(row), room);
}

LabelUpdate apply_label_update(SubnetRegistry& reg, std::string_view node, std::string label,
                               std::uint64_t epoch) {
  auto it = reg.node_labels.find(std::string(node));
  if (it == reg.node_labels.end()) {
    reg.node_labels.emplace(std::string(node), NodeLabel{std::move(label), epoch});
    return LabelUpdate::Added;
  }
  if (it->second.epoch < epoch) {
    it->second = NodeLabel{std::move(label), epoch};
    return LabelUpdate::Updated;
  }
  return LabelUpdate::Stale;
}

// The span points into the registry's own vector. Adding or removing rows of this id, or erasing
// the id, can leave it dangling, so use it before the next change.
std::span<const Instance> instances_of(const SubnetRegistry& reg, std::string_view endpoint_id) {
  auto it = reg.by_id.find(std::string(endpoint_id));
  if (it == reg.by_id.end()) return {};
  return it->second;
}

std::map<std::string, bool> node_presence(const SubnetRegistry& reg) {
  std::map<std::string, bool> out;
  for (const auto& [id, rows] : reg.by_id)
    for (const auto& r : rows) {
      // try_emplace keeps a value that is already there, so one live row marks the node live and a
      // later Offline row cannot undo it.
      bool& live = out.try_emplace(r.node, false).first->second;
      if (r.status != InstanceStatus::Offline) live = true;
    }
  return out;
}

bool drop_node_row(SubnetRegistry& reg, std::string_view endpoint_id, std::string_view node) {
  auto it = reg.by_id.find(std::string(endpoint_id));
  if (it == reg.by_id.end()) return false;
  const bool dropped = std::erase_if(it->second, [&](const Instance& r) { return r.node == node; }) > 0;
  // This also clears an id that was listed with no rows, in which case the id goes but the result
  // is still false.
  if (it->second.empty()) reg.by_id.erase(it);
  // The timer goes with the row. Otherwise a row added again for the same pair could inherit the
  // old start time and age out early.
  reg.offline_since.erase({std::string(endpoint_id), std::string(node)});
  return dropped;
}

// Works in three steps: build the timers of rows that are Offline now, pick the keys past the
// limit, then erase those rows. A row first seen Offline at 1000 with a limit of 500 stays at
// 1500, where its age equals the limit, and goes at 1501.
std::size_t evict_aged_offline(SubnetRegistry& reg, std::uint64_t now_ms, std::uint64_t age_limit_ms,
                               std::string_view own_node) {
  using Key = std::pair<std::string, std::string>;
  // Building a new map rather than editing the old one drops the timer of a row that came back or
  // vanished, so a later Offline spell starts from zero.
  std::map<Key, std::uint64_t> timers;
  for (const auto& [id, rows] : reg.by_id)
    for (const auto& r : rows) {
      if (r.node == own_node || r.status != InstanceStatus::Offline) continue;
      Key k{id, r.node};
      auto old = reg.offline_since.find(k);
      // A row without a timer starts at now_ms. Its age in this pass is 0, so even a limit of 0
      // does not remove it the first time it is seen.
      timers.emplace(std::move(k), old != reg.offline_since.end() ? old->second : now_ms);
    }
  std::set<Key> due;
  for (const auto& [k, since] : timers) {
    // The ages are unsigned: if the clock went back behind `since`, the plain difference would
    // wrap to a huge age and evict the row at once.
    const std::uint64_t age = since > now_ms ? 0 : now_ms - since;
    if (age > age_limit_ms) due.insert(k);
  }
  std::size_t removed = 0;
  for (auto it = reg.by_id.begin(); it != reg.by_id.end();) {
    auto& rows = it->second;
    const std::size_t before = rows.size();
    std::erase_if(rows, [&](const Instance& r) { return due.contains(Key{it->first, r.node}); });
    removed += before - rows.size();
    // Only an id whose last row went here disappears; an id listed with no rows stays.
    if (rows.empty() && before != 0) {
      it = reg.by_id.erase(it);
    } else {
      ++it;
    }
  }
  // Keys just evicted must leave the new map before it is stored, so that offline_since holds
  // timers only for rows still in by_id.
  for (const auto& k : due) timers.erase(k);
  reg.offline_since = std::move(timers);
  return removed;
}

Pick pick_instance(std::span<const Instance> rows, const std::optional<std::string>& selector,
                   std::string_view preferred_node) {
  // A selector decides alone: when it matches nothing the answer is NotFound, with no fallback to
  // the preferred node. When it matches several rows the preferred node does not break the tie.
  if (selector) {
    std::vector<const Instance*> hits;
    for (const auto& r : rows)
      if (node_matches(r.node, r.node_label, *selector)) hits.push_back(&r);
    if (hits.size() == 1) return Found{*hits.front()};
    if (hits.empty()) return NotFound{};
    std::vector<std::string> shorts;
    for (const auto* r : hits) shorts.push_back(short_id(r->node));
    return Ambiguous{selector, std::move(shorts)};
  }
  for (const auto& r : rows)
    if (r.node == preferred_node) return Found{r};
  if (rows.size() == 1) return Found{rows.front()};
  if (rows.empty()) return NotFound{};
  std::vector<std::string> nodes;
  for (const auto& r : rows) nodes.push_back(r.node);
  return Ambiguous{std::nullopt, std::move(nodes)};
}

RestTarget rest_target(std::span<const std::pair<std::string, InstanceStatus>> rows,
                       bool search_on, InstanceStatus target) {
  std::vector<std::string> already;
  std::vector<std::string> others;
  bool any_live = false;
  for (const auto& [node, status] : rows) {
    if (status == InstanceStatus::Offline) continue;
    any_live = true;
    (status == target ? already : others).push_back(node);
  }
  using K = RestTarget::Kind;
  if (!any_live) return RestTarget{K::NoLiveRow, {}};
  // search_on decides whether a row already at the target settles the matter. With A at the target
  // and B live elsewhere, the result is Already with A when it is off, and One with B when it is
  // on.
  if (!search_on && !already.empty()) return RestTarget{K::Already, std::move(already)};
  if (others.size() == 1) return RestTarget{K::One, std::move(others)};
  if (others.size() > 1) return RestTarget{K::Several, std::move(others)};
  // Reached only with search_on set and no live row left to move, so `already` is not empty here.
  return RestTarget{K::Already, std::move(already)};
}

bool node_matches(std::string_view node, const std::optional<std::string>& label,
                  std::string_view query) {
  if (query.empty()) return false;
  // The size test keeps a query longer than the id from matching. For node "AB12", the query "ab1"
  // matches and "ab123" does not.
  if (query.size() <= node.size() && ascii_ieq(query, node.substr(0, query.size()))) return true;
  return label && ascii_ieq(*label, query);
}

std::string short_id(std::string_view text) {
  // Counted in scalar values: a lead byte starts one, continuation bytes do not.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Stops at the first byte of the ninth character, so a multi-byte sequence is not split.
    // "abcdefghij" is cut at index 8 and gives "abcdefgh".
    if (chars == 8) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string display_name(std::string_view node, const std::optional<std::string>& label) {
  // The ellipsis is added even when the id has 8 characters or fewer and nothing was cut.
  const std::string s = short_id(node);
  if (label && !is_blank(*label)) return *label + " (" + s + "\u2026)";
  return s + "\u2026";
}

std::string instance_json(const Instance& row) { return wire::instance_to_json(row); }

std::filesystem::path rows_dir() { return store::perch::identity_dir() / "registry"; }

std::map<std::string, SubnetRegistry> read_rows_dir(const std::filesystem::path& dir) {
  std::map<std::string, SubnetRegistry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".json") continue;
    // Only the last extension is removed, so "a.b.json" is keyed as "a.b".
    const std::string stem = p.stem().string();
    if (stem.empty() || !platform::utf8::is_valid_utf8(stem)) continue;
    auto text = read_snapshot_text(p);
    if (!text) continue;
    auto snap = wire::read_subnet_registry(*text);
    if (!snap) continue;
    out.insert_or_assign(stem, SubnetRegistry::from_snapshot(std::move(*snap)));
  }
  return out;
}

}  // namespace qel::net::registry
