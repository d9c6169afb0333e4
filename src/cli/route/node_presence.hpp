// Whether another node is on the mesh, by one rule for every listing of this node and
// the send road: a node the pump lost is offline; one the pump holds a connection to is
// online, whatever its rows say; one whose every row is Offline is offline, and one heard
// lately by this daemon's run online; the others are left open, and a listing asks each
// of those by a short dial through the local daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/route/roster_snap.hpp"

namespace qel::cli {

enum class NodeState : std::uint8_t { Online, Offline, Unknown };

// What one subnet's rows say of a node: how many, and whether any is not Offline.
struct NodeRows {
  std::uint64_t rows = 0;
  bool live_row = false;
};

class NodeJudge {
 public:
  // Reads the pump's losses, the hearings and when this node's daemon began.
  explicit NodeJudge(bool daemon_running);
  // `self` is on the mesh only while its daemon runs.
  NodeState judge(const std::string& node, const std::string& self, const NodeRows& rows) const;
  const std::set<std::string>& unreachable() const { return unreachable_; }

 private:
  bool up_;
  std::map<std::string, std::uint64_t> heard_;
  std::uint64_t now_ = 0, fresh_ = 0, began_ = 0;
  std::set<std::string> unreachable_, connected_;
};

// Each (node, subnet) dialled through the local daemon, sixteen at a time, each within
// a fixed budget: true for those that answered in time.
std::vector<bool> probe_nodes(const std::vector<std::pair<std::string, std::string>>& work);

// How long a listing waits for a node left open to answer its probe.
inline constexpr std::chrono::milliseconds node_probe_budget{2500};

// What `snaps` hold of `node` over every subnet.
NodeRows rows_of(const std::string& node, const SnapshotSet& snaps);

// The rows, in `snaps` (a listing's copy), of every node other than `self` that the
// rule holds offline in that subnet, the nodes left open asked first, taken for Offline.
void mark_judged_offline(SnapshotSet& snaps, const std::optional<std::string>& self, bool daemon_running);

}  // namespace qel::cli
