// The command line's side of the roster snapshot files that the registry host keeps,
// one per subnet, in identity/registry: reading them, resolving an endpoint address
// against them, and the names under which nodes are shown.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/route/visibility_view.hpp"
#include "platform/result.hpp"
#include "proto/addr.hpp"
#include "store/trust/subnet_records.hpp"
#include "wire/files/daemon_records.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::cli {

// Subnet name (the file stem) -> its snapshot, in byte order of the names.
using SnapshotSet = std::map<std::string, wire::RosterSnapshot>;

struct SnapFound {
  wire::Instance instance;
  std::string subnet;
};
struct SnapAmbiguous {
  std::vector<std::string> nodes;         // full node ids, or short ids with node_text
  std::optional<std::string> node_text;  // the address's node part, when it had one
};
struct SnapNotFound {};
using SnapshotResolution = std::variant<SnapFound, SnapAmbiguous, SnapNotFound>;

// identity/registry of the state home.
std::filesystem::path snapshot_dir();

// Reads every "<subnet>.json" of the directory, each up to the snapshot bound; a file
// that does not read or parse is left out (traced when stage tracing is on), one past
// the bound said on standard error once. Never fails.
SnapshotSet read_roster_snapshots(const std::filesystem::path& dir);

// One snapshot file's text: both members optional, unknown members ignored, a member
// given twice refused, nothing but white space after the object.
qel::Result<wire::RosterSnapshot, std::string> parse_subnet_registry(std::string_view text);

// The peers this node's pump lost, or fails to reach, and holds no connection to now:
// what their rows last said is not what they are.
std::set<std::string> unreachable_nodes();
// What the pump's record says of its peers: those it lost (`unreachable_nodes`), and
// those it holds a connection to now, whichever side dialled, with those whose feeds it
// let go for a stalled write (their connection stands).
struct PumpReach {
  std::set<std::string> unreachable, connected;
};
PumpReach pump_reach();
// The same, of a record already read.
PumpReach pump_reach(const wire::PumpHealth& h);
// The rows of those nodes, in a copy meant for a listing, taken for Offline.
void mark_unreachable(SnapshotSet& set, const std::set<std::string>& nodes);
// The nodes nothing here reaches now: those the pump lost, and when this node cannot
// reach out at all (its operator stopped it) every node but `self`, whatever the
// snapshots last heard of them.
std::set<std::string> unreachable_from_here(const SnapshotSet& set, bool reaches_out,
                                            const std::optional<std::string>& self);
// The nodes this node holds offline: those it cannot reach, and those whose every row
// in the snapshots is offline (their orderly stop said so).
std::set<std::string> held_offline_nodes(const SnapshotSet& set, const std::set<std::string>& unreachable);
// A node's name as the snapshots give it.
std::optional<std::string> snapshot_node_label(const SnapshotSet& set, std::string_view node);

// The name the node listing gives a node: its label; the label and the short id when
// another node bears the same label; the short id and "…" when it has none.
std::string listed_node_name(std::string_view node, const std::optional<std::string>& label, bool label_shared);
// The same from what the roster and the snapshots hold of the node and of the others,
// this node (`self`) going by its machine's label.
std::string listed_node_name(std::string_view node, const SnapshotSet& set, const store::RosterStore& roster,
                             std::string_view self);
// The name a command's lines give a node, the listing's from this home's roster and
// snapshots: its label where one is known, with the short id where another node bears
// the same label. Empty for no node.
std::string node_named_here(std::string_view node);
// What a command says of a node it did not try because this node holds it offline:
// the listing's word for it and the listing itself.
std::string held_offline_words(std::string_view listed_name);
// The subnets this node pruned `node` from (`qel subnet prune`), when it holds no row of
// it left in any: this node then neither lists it nor connects to it. Empty otherwise.
std::vector<std::string> pruned_here_in(std::string_view node, const store::RosterStore& roster);
// Whether `query` names the member row's node: a prefix of its key or its label, in any case.
bool names_member(const store::RosterEntry& m, std::string_view query);
// The one node `query` names (`names_member`) when every node it names is one this node
// pruned (`pruned_here_in`); none otherwise.
std::optional<std::string> pruned_node_named(std::string_view query, const store::RosterStore& roster);
// How a node this machine pruned from `subnet` comes to be listed here again.
std::string prune_way_back(std::string_view subnet);

SnapshotResolution resolve_from_snapshots(const SnapshotSet& set, const proto::addr::MeshAddress& target,
                                          std::string_view own_node, const VisibilityView& view);

// The first labelled row of the node, by subnet, endpoint id and row order.
std::optional<std::string> roster_node_label(std::string_view node, const SnapshotSet& set);
// The label, unless another listed node has the same label (ASCII case folded), or
// none is recorded: then the short id.
std::string node_display_name(std::string_view node, const std::vector<std::string>& listed, const SnapshotSet& set);

// The first 8 characters of an id.
std::string short_id(std::string_view id);
// The text is an ASCII case-insensitive prefix of the node id, or equals its label.
bool node_matches(std::string_view node, const std::optional<std::string>& label, std::string_view text);
// Picks one row among candidates (in the caller's order) for the address.
SnapshotResolution choose_instance(const std::vector<wire::Instance>& candidates,
                                   const proto::addr::MeshAddress& target, std::string_view own_node);

}  // namespace qel::cli
