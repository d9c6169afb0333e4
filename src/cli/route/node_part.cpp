#include "cli/route/node_part.hpp"

#include <map>
#include <set>

#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/identity/machine_id.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

namespace {

class NodeNameList {
 public:
  void add(std::string_view id, std::optional<std::string_view> label) {
    if (id.empty()) return;
    auto [it, fresh] = at_.emplace(std::string(id), nodes_.size());
    if (fresh) nodes_.push_back({std::string(id), {}});
    if (!label) return;
    auto trimmed = proto::text::trim(*label);
    if (trimmed.empty()) return;
    auto& labels = nodes_[it->second].labels;
    for (const auto& l : labels)
      if (l == trimmed) return;
    labels.emplace_back(trimmed);
  }
  std::vector<KnownNodeName> take() { return std::move(nodes_); }

 private:
  std::map<std::string, std::size_t, std::less<>> at_;
  std::vector<KnownNodeName> nodes_;
};

}  // namespace

std::vector<KnownNodeName> known_node_names(std::string_view own_id, const SnapshotSet& snaps) {
  NodeNameList names;
  auto own_label = store::identity::machine_label(std::nullopt);
  names.add(own_id, own_label ? std::optional<std::string_view>(*own_label) : std::nullopt);
  std::set<std::string, std::less<>> subnets;
  for (const auto& s : store::subnet::load_store().subnets) subnets.insert(s.name);
  const auto roster = store::roster::load();
  for (const auto& m : roster.members)
    if (subnets.contains(m.subnet)) names.add(m.pubkey_hex, m.label);
  for (const auto& t : roster.tombstones)
    if (subnets.contains(t.subnet)) names.add(t.pubkey_hex, std::nullopt);
  for (const auto& [subnet, snap] : snaps) {
    if (!subnets.contains(subnet)) continue;
    for (const auto& [node, l] : snap.node_labels) names.add(node, l.label);
    for (const auto& [id, rows] : snap.by_id)
      for (const auto& r : rows)
        names.add(r.node, r.node_label ? std::optional<std::string_view>(*r.node_label) : std::nullopt);
  }
  return names.take();
}

bool names_node(const KnownNodeName& node, std::string_view text) {
  if (text.empty()) return false;
  if (node_matches(node.id, std::nullopt, text)) return true;
  for (const auto& l : node.labels)
    if (node_matches(node.id, l, text)) return true;
  return false;
}

bool names_known_node(const std::vector<KnownNodeName>& nodes, std::string_view text) {
  for (const auto& n : nodes)
    if (names_node(n, text)) return true;
  return false;
}

bool part_names(std::string_view text, std::string_view id, std::string_view own_id, const SnapshotSet& snaps) {
  for (const auto& n : known_node_names(own_id, snaps))
    if (n.id == id) return names_node(n, text);
  return names_node(KnownNodeName{std::string(id), {}}, text);
}

namespace {

std::string own_node_id() {
  if (auto key = store::identity::read_node_key()) return store::identity::to_hex(key->public_key());
  return {};
}

}  // namespace

std::optional<std::string> unknown_node_line(std::string_view target) {
  auto addr = proto::addr::parse_address(target);
  if (!addr || !addr->node) return std::nullopt;
  const std::string& node = *addr->node;
  if (names_known_node(known_node_names(own_node_id(), read_roster_snapshots(snapshot_dir())), node))
    return std::nullopt;
  return "NODE_NOT_FOUND: " + node + ": no member of this node's subnets carries that label or id (nothing was sent)";
}

std::optional<std::string> endpoint_here(std::string_view target) {
  auto addr = proto::addr::parse_address(target);
  if (!addr || !addr->node) return std::nullopt;
  const std::string own = own_node_id();
  if (own.empty()) return std::nullopt;
  bool here = false;
  for (const auto& n : known_node_names(own, read_roster_snapshots(snapshot_dir()))) {
    if (!names_node(n, *addr->node)) continue;
    // A text that names another node as well is left to the route, which says so.
    if (n.id != own) return std::nullopt;
    here = true;
  }
  if (!here) return std::nullopt;
  return std::move(addr->endpoint);
}

}  // namespace qel::cli
