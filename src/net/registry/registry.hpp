// One subnet's registry of where its endpoints live: per endpoint id one row per
// hosting node, each node's label, and when each other node's Offline row was first
// seen so. The update rules (stamps, stale rows, one node per endpoint id, hidden
// endpoints), the ageing of Offline rows, the lookups and the short names of nodes.
//
// Plain functions on a registry the caller owns and serialises; nothing here does I/O
// or fails: stale, hidden and conflicting updates are results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/trust/visibility.hpp"
#include "wire/files/instance.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::net::registry {

using wire::Instance;
using wire::InstanceStatus;
using wire::NodeLabel;

struct Room;

struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;  // rows in the order first added
  std::map<std::string, NodeLabel> node_labels;
  // (endpoint id, node) -> ms when an ageing pass first saw the row Offline. Memory only.
  std::map<std::pair<std::string, std::string>, std::uint64_t> offline_since;

  static SubnetRegistry from_snapshot(wire::RosterSnapshot snap);
  // The stored form: rows and labels, without the ageing timers.
  wire::RosterSnapshot snapshot() const;
  bool operator==(const SubnetRegistry&) const = default;
};

// Refused: the row would take the snapshot past its room (registry_bounds.hpp).
enum class Upsert : std::uint8_t { Added, Replaced, Stale, Refused };

struct RowUpdate {
  enum class Kind : std::uint8_t { Added, Replaced, Stale, Hidden, Conflict, Refused } kind = Kind::Added;
  std::string endpoint_id;              // Conflict
  std::vector<std::string> other_nodes;  // Conflict: the nodes that hold the id, in row order
  // A conflict as it is shown: "endpoint id '{id}' already exists in this subnet on
  // node(s): {nodes joined by ", "}".
  std::string collision_text() const;
  bool operator==(const RowUpdate&) const = default;
};

enum class LabelUpdate : std::uint8_t { Added, Updated, Stale };

// A higher epoch replaces the node's row whole; an equal or lower one is stale.
Upsert upsert_instance(SubnetRegistry& reg, std::string_view endpoint_id, Instance row);
// An endpoint id belongs to one node at a time: a row from another node is a conflict
// and nothing changes, whatever its epoch. With a room, a row past it is refused.
RowUpdate admit_instance(SubnetRegistry& reg, std::string_view endpoint_id, Instance row, Room* room = nullptr);
// A row for an endpoint this node hides in the subnet is dropped as hidden.
RowUpdate accept_row(SubnetRegistry& reg, const store::VisibilityStore& visibility,
                     std::string_view subnet, bool hidden_default, std::string_view endpoint_id,
                     Instance row, Room* room = nullptr);
LabelUpdate apply_label_update(SubnetRegistry& reg, std::string_view node, std::string label,
                               std::uint64_t epoch);

// Empty when the id is absent.
std::span<const Instance> instances_of(const SubnetRegistry& reg, std::string_view endpoint_id);
// Each node that has a row: whether any of its rows is not Offline.
std::map<std::string, bool> node_presence(const SubnetRegistry& reg);
// Removes `node`'s row for the endpoint (and the id once it has no row left); whether
// there was one.
bool drop_node_row(SubnetRegistry& reg, std::string_view endpoint_id, std::string_view node);
// Removes the rows of other nodes that have been Offline for longer than `age_limit_ms`
// since an ageing pass first saw them so; returns how many it removed.
std::size_t evict_aged_offline(SubnetRegistry& reg, std::uint64_t now_ms, std::uint64_t age_limit_ms,
                               std::string_view own_node);

struct Found {
  Instance row;
  bool operator==(const Found&) const = default;
};
struct Ambiguous {
  std::optional<std::string> selector;
  std::vector<std::string> candidates;  // short ids with a selector, full ids without
  bool operator==(const Ambiguous&) const = default;
};
struct NotFound {
  bool operator==(const NotFound&) const = default;
};
using Pick = std::variant<Found, Ambiguous, NotFound>;

// With a selector, the rows whose node it matches (node_matches); without one, the row
// on the preferred node, else the only row.
Pick pick_instance(std::span<const Instance> rows, const std::optional<std::string>& selector,
                   std::string_view preferred_node);

struct RestTarget {
  enum class Kind : std::uint8_t { NoLiveRow, Already, One, Several } kind = Kind::NoLiveRow;
  std::vector<std::string> nodes;  // Already, One (a single node), Several
  bool operator==(const RestTarget&) const = default;
};
// Where to move an endpoint to `target` among its rows: the live rows already there,
// or the live rows to move.
RestTarget rest_target(std::span<const std::pair<std::string, InstanceStatus>> rows,
                       bool search_on, InstanceStatus target);

// True when the query is a prefix of the node id (ASCII case folded) or equals the
// label (ASCII case folded); an empty query matches nothing.
bool node_matches(std::string_view node, const std::optional<std::string>& label,
                  std::string_view query);
// The first 8 characters (Unicode scalar values), or the whole text when shorter.
std::string short_id(std::string_view text);
// "{label} ({short}…)" with a label that is not blank, else "{short}…".
std::string display_name(std::string_view node, const std::optional<std::string>& label);

// Instance::to_json: one compact object, members in field order, omissions applied.
std::string instance_json(const Instance& row);

// The subnet registries' directory: identity/registry under the state home.
std::filesystem::path rows_dir();
// Every "<subnet>.json" snapshot of the directory, by file stem; files that do not
// read or parse are skipped, one past the snapshot bound said (read_snapshot_text). A
// missing directory gives an empty map.
std::map<std::string, SubnetRegistry> read_rows_dir(const std::filesystem::path& dir);

}  // namespace qel::net::registry
