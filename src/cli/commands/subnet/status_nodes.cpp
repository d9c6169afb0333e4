// `subnet status --nodes`: one row per node of each subnet, judged by the rule every
// listing here goes by (cli/route/node_presence).
#include <map>

#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/core/output.hpp"
#include "cli/route/node_presence.hpp"
#include "store/identity/machine_id.hpp"

namespace qel::cli {

namespace {

// Builds the per-node view of each subnet in the status, and writes the same numbers back into the
// status rows. Nodes are collected from this node itself, the roster and the gossip snapshots into
// one map per subnet, then judged, and those still unknown are probed. Counting and printing come
// last, because a failed probe sets a node's endpoint counts to zero.
struct SubnetNodeEntry {
  std::optional<std::string> label;
  std::uint64_t active = 0;  // the rows `endpoint list` shows ONLINE
  std::uint64_t total = 0;
  NodeRows rows;
  NodeState state = NodeState::Unknown;
};
using NodeMap = std::map<std::string, SubnetNodeEntry>;

// The first non-empty label wins, so the order of the three sources decides: this machine's own
// label, then the roster's, then the one in gossip. A node is entered even when it has no label.
NodeMap node_map(std::string_view subnet, const store::RosterStore& roster, const SnapshotSet& snaps,
                 const std::string& self) {
  NodeMap map;
  auto insert = [&](const std::string& node, std::optional<std::string> label) {
    auto& e = map[node];
    if (!e.label && label && !label->empty()) e.label = std::move(label);
  };
  if (!self.empty()) insert(self, store::identity::machine_label_from_env());
  for (const auto& m : roster.members)
    if (m.subnet == subnet && !roster.is_tombstoned(subnet, m.pubkey_hex)) insert(m.pubkey_hex, m.label);
  if (auto it = snaps.find(std::string(subnet)); it != snaps.end())
    for (const auto& [endpoint, rows] : it->second.by_id)
      for (const auto& row : rows) {
        insert(row.node, row.node_label);
        auto& e = map[row.node];
        // A session at rest (Dormant) runs all the same: the listing shows it ONLINE, and
        // so it counts here.
        const bool running = row.status == wire::InstanceStatus::Active || row.status == wire::InstanceStatus::Dormant;
        // An Active bound row, a Dormant unbound one and an Offline one give active 1, total 2 and
        // `rows.rows` 3, shown as [1/2].
        if (running && row.bound) ++e.active;
        if (row.status != wire::InstanceStatus::Offline) {
          ++e.total;
          e.rows.live_row = true;
        }
        ++e.rows.rows;
      }
  return map;
}

// The unknown entries of every map, probed, each ending online or offline; the rows of
// one found offline count as Offline, as the endpoint listing shows them.
void probe_unknown(std::vector<std::pair<std::string, NodeMap>>& maps) {
  // The pointers stay valid because neither the vector nor its maps grow while they are held.
  // `entries`, `work` and the answers share one index, so an entry and its work item must be added
  // together.
  std::vector<SubnetNodeEntry*> entries;
  std::vector<std::pair<std::string, std::string>> work;
  for (auto& [subnet, map] : maps)
    for (auto& [node, e] : map)
      if (e.state == NodeState::Unknown) {
        entries.push_back(&e);
        work.emplace_back(node, subnet);
      }
  const auto answered = probe_nodes(work);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i]->state = answered[i] ? NodeState::Online : NodeState::Offline;
    if (!answered[i]) entries[i]->active = entries[i]->total = 0;
  }
}

std::string block(const std::string& subnet, const NodeMap& map) {
  std::string out = "SUBNET " + shown_text(subnet) + "\n";
  if (map.empty()) return out + "  (no gossip yet — pair another machine, or wait one pump cadence)\n";
  std::vector<std::string> names;
  for (const auto& [node, e] : map) {
    // Labels are compared only when this node has one; two nodes without a label would otherwise
    // count as sharing it.
    bool shared = false;
    for (const auto& [other, o] : map)
      if (e.label && other != node && o.label == e.label) shared = true;
    names.push_back(listed_node_name(node, e.label, shared));
  }
  std::size_t w = 4;
  for (const auto& n : names) w = std::max(w, shown_width(n));
  out += "  " + shown_padded("NODE", w) + "  STATUS   ENDPOINTS\n";
  std::size_t i = 0;
  // Walks the map in the same order as the loop that filled `names`, which is what makes the
  // running index fit.
  for (const auto& [node, e] : map) {
    // Anything but Online prints as offline, so the probe has to come first or unknown nodes would
    // be shown as offline unasked.
    const std::string_view state = e.state == NodeState::Online ? "online" : "offline";
    out += "  " + shown_padded(names[i++], w) + "  " + shown_padded(state, 7) + "  [" + std::to_string(e.active) + "/" +
           std::to_string(e.total) + "]\n";
  }
  return out;
}

}  // namespace

std::string subnet_node_view(SubnetStatusView& v, const store::RosterStore& roster, const SnapshotSet& snaps,
                             const std::string& self) {
  const NodeJudge judge(v.daemon_running);
  // A copy is marked, since the caller goes on using its own snapshots.
  auto known = snaps;
  mark_unreachable(known, judge.unreachable());
  std::vector<std::pair<std::string, NodeMap>> maps;
  for (const auto& r : v.rows) {
    maps.emplace_back(r.name, node_map(r.name, roster, known, self));
    for (auto& [node, e] : maps.back().second) e.state = judge.judge(node, self, e.rows);
  }
  probe_unknown(maps);
  std::string text;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    // One map was added per row, in row order, so index i means the same subnet in both.
    const auto& [subnet, map] = maps[i];
    auto& row = v.rows[i];
    row.with_nodes = true;
    row.node_count = map.size();
    // The count from the summary is dropped and summed anew, so the row agrees with the
    // [active/total] figures in its block.
    row.endpoint_count = 0;
    for (const auto& [node, e] : map) {
      row.endpoint_count += e.total;
      row.nodes.push_back({node, e.label, e.active, e.total, e.state == NodeState::Online});
    }
    text += block(subnet, map);
  }
  return text;
}

}  // namespace qel::cli
