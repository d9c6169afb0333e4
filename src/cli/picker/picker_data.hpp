// The picker's rows, read once when it opens: this node's perches and the endpoints
// that the roster snapshots of this node's subnets list for other nodes, with the
// node labels and the prior sessions shown beside them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"
#include "cli/picker/picker_model.hpp"
#include "cli/route/roster_snap.hpp"
#include "store/context/project_index.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::cli::picker {

using NodeLabels = std::map<std::string, std::string>;

// Node id -> label; the first subnet (in store order) that labels a node wins.
NodeLabels node_labels();
NodeLabels node_labels_from(const store::SubnetStore& subnets, const SnapshotSet& snaps);

// The perch's last 64 sessions, newest first.
std::vector<SessionEntry> prior_sessions(const std::filesystem::path& perch, const store::ProjectIndex& index);

// A project label: project id and display text.
using ProjectLabel = std::pair<std::string, std::string>;
using LabelCache = std::map<std::string, ProjectLabel>;
// One row per logged session whose cwd is not `base` or below it (slash style and
// trailing separators aside; an empty base skips nothing), in log order. Labels come
// from the index's directory records when `index` is given, else from the last path
// component; each distinct cwd is looked up once through `cache`.
std::vector<SessionEntry> session_rows(const std::vector<store::SessionEntry>& entries, const std::string& base,
                                       const store::ProjectIndex* index, LabelCache& cache);

// The perches the picker shows: none of type "worker" or "psyche".
std::vector<PerchRow> skip_machinery_rows(const std::vector<PerchRow>& rows);
// The picker rows of this node's perches.
std::vector<PickerRow> picker_local_rows(const std::vector<PerchRow>& perches, const store::ProjectIndex& index,
                                         const NodeLabels& labels, const std::optional<std::string>& self_node);

// The row of one local perch; none for a worker or psyche perch.
std::optional<PickerRow> picker_local_row(const PerchRow& perch, const store::ProjectIndex& index,
                                          const NodeLabels& labels, const std::optional<std::string>& self_node);

// The rows of other nodes from the subnets' snapshots, one per (node, endpoint), the
// best-ranked sighting kept.
std::vector<PickerRow> remote_rows(const store::SubnetStore& subnets, const SnapshotSet& snaps,
                                   const VisibilityView& view, const NodeLabels& labels);

// Local rows first, then remote ones; a remote sighting of an endpoint that lives here
// takes the local row's liveness, agent link and kind.
std::vector<PickerRow> merge_rows(std::vector<PickerRow> local, std::vector<PickerRow> remote);

std::vector<PickerRow> load_picker_data();

}  // namespace qel::cli::picker
