// The node part of an address as this node reads it: which of the nodes it knows (itself
// and the members of its subnets, tombstoned ones included) the text names, by label or
// by id prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/route/roster_snap.hpp"

namespace qel::cli {

struct KnownNodeName {
  std::string id;
  std::vector<std::string> labels;
};

// This node (with its machine label), then the members and tombstones of its subnets in
// the roster, then the nodes of those subnets' roster snapshots, with every label each is
// given. A node met twice is listed once.
std::vector<KnownNodeName> known_node_names(std::string_view own_id, const SnapshotSet& snaps);

// Whether `text` names the node: an ASCII case-insensitive prefix of its id, or one of its
// labels (ASCII case folded).
bool names_node(const KnownNodeName& node, std::string_view text);
bool names_known_node(const std::vector<KnownNodeName>& nodes, std::string_view text);
// Whether `text` names the node `id` as this node knows it (one it does not know only by
// the prefix of its id).
bool part_names(std::string_view text, std::string_view id, std::string_view own_id, const SnapshotSet& snaps);

// "NODE_NOT_FOUND: {node}: no member of this node's subnets carries that label or id
// (nothing was sent)" for a target whose node part names none of the nodes this one
// knows, a whole node id as much as a prefix of one; none for a target without a node
// part or one that does not parse.
std::optional<std::string> unknown_node_line(std::string_view target);

// The endpoint part of `target` when its node part names this node and no other node it
// knows (a subnet part or none): such a target is this node's own endpoint. None for a
// target without a node part, one that does not parse, or one whose node part names
// another node too.
std::optional<std::string> endpoint_here(std::string_view target);

}  // namespace qel::cli
