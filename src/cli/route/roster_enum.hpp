// The endpoints this node hosts, read straight from their perches under vunery without
// asking the daemon: one row per top-level perch (broken records included as "corrupt"),
// and the nested perches of one parent. Rows never depend on directory order.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/perch/info_json.hpp"

namespace qel::cli::roster {

struct LocalRosterRow {
  std::string id;             // the record's id; a broken perch's directory name
  std::string endpoint_type;  // the record's state; "corrupt" for a broken perch
  std::optional<std::string> address;
  bool ready = false;
  bool alive = false;  // info_json::is_live
  bool unbound = false;
  std::optional<store::InfoJson> record = std::nullopt;  // as read for this row; none for a broken perch
  bool operator==(const LocalRosterRow&) const = default;
};

// A nested perch with its row, or (no row) a psyche companion that holds only its
// custody record.
struct NestedRosterEntry {
  std::string name;
  std::filesystem::path dir;
  std::optional<LocalRosterRow> perch;
};

// The names of the directories under vunery that are perches (a real directory with a
// regular info.json, the name valid UTF-8): none when vunery cannot be listed.
using PerchNames = std::set<std::string, std::less<>>;

// Sorted by the ids' bytes (stable). Never fails: an unlistable vunery gives none.
// `perch_names`, when given, receives the perch names seen on the way.
std::vector<LocalRosterRow> roster_enumerate(std::optional<PerchNames>* perch_names = nullptr);
// The parent's nested perches, in path order; unreadable records give nothing.
std::vector<NestedRosterEntry> scan_nested(std::string_view parent);
// The row of one perch whose record read. `root` is vunery, which holds the registry.
LocalRosterRow row_from_info(const std::filesystem::path& root, const std::filesystem::path& perch,
                             store::InfoJson record);

}  // namespace qel::cli::roster
