// How nodes are named and classed in the lines of subnet status, prune and revoke,
// and what a typed node name is matched against.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/trust/subnet_records.hpp"

namespace qel::cli {

// The first 8 characters of the node id and "…".
std::string short_node_label(std::string_view node_id);

// 0 this node or fresh, 1 a member with traffic of its own, 2 quiet and not seen
// within the window (or never seen).
std::uint8_t member_class(bool is_self, bool quiet, std::optional<std::uint64_t> last_seen_ms,
                          std::uint64_t now_ms, std::uint64_t window_ms);

template <class Record>
struct MemberClassRow {
  std::string key;
  Record record;
  std::uint8_t member_class = 0;
};

// One row per member in key order. `quiet(record)` tells a member whose count is 0 or
// whose flag is set: only those are judged by how recently they were seen.
template <class Record, class Quiet>
std::vector<MemberClassRow<Record>> subnet_member_classes(const std::map<std::string, Record>& members,
                                                          std::string_view self_key,
                                                          const std::map<std::string, std::uint64_t>& last_seen_ms,
                                                          std::uint64_t now_ms, std::uint64_t window_ms, Quiet quiet) {
  std::vector<MemberClassRow<Record>> rows;
  rows.reserve(members.size());
  for (const auto& [key, rec] : members) {
    auto seen = last_seen_ms.find(key);
    rows.push_back({key, rec,
                    member_class(key == self_key, quiet(rec),
                                 seen == last_seen_ms.end() ? std::nullopt : std::optional(seen->second), now_ms,
                                 window_ms)});
  }
  return rows;
}

// What a typed node name is matched against: the node's label and the first 4 bytes
// of its key as 8 hexadecimal digits.
struct NodeNameCandidate {
  std::string label;
  std::string key_prefix;
  bool operator==(const NodeNameCandidate&) const = default;
};
// One candidate per known node (a live row in some subnet), in first-row order, with
// the label of that first row.
std::vector<NodeNameCandidate> node_name_candidates(const store::RosterStore& roster);

}  // namespace qel::cli
