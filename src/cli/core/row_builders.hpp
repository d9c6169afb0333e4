// The rows that listing and status commands show, built once from the stores and
// printed either as a table or as JSON records. All but the readers of perch files
// are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"
#include "cli/core/json_records.hpp"
#include "cli/route/roster_snap.hpp"
#include "cli/route/visibility_view.hpp"
#include "store/context/project_index.hpp"
#include "store/access/access_records.hpp"
#include "store/trust/subnet_records.hpp"
#include "wire/files/instance.hpp"

namespace qel::cli {

// The rows whose endpoint type is not exactly "worker", or all of them with
// `show_workers`; order kept.
std::vector<PerchRow> skip_worker_rows(const std::vector<PerchRow>& rows, bool show_workers);
// The first row with exactly this id, or none.
std::optional<PerchRow> find_row_by_id(const std::vector<PerchRow>& rows, std::string_view id);

// An endpoint's first entry in the project index.
std::optional<ProjectEntry> first_project(const store::ProjectIndex& index, std::string_view id);

// Another node's row carries only a project id: named as this node names that project
// (its index's endpoint, reference and directory entries), the id kept when unknown here.
void name_known_project(ListRow& row, const store::ProjectIndex& index);

// The endpoint list's table rows of this node's perches (each perch's info.json read).
std::vector<ListRow> local_table_rows(const std::vector<PerchRow>& entries, bool show_workers,
                                      const store::ProjectIndex& index);
// A perch's own members as its JSON record (project, activity, host error and drop
// directory left absent).
LocalEndpointJson local_endpoint_json(const PerchRow& p);
// The same perches as JSON records, with every member.
std::vector<LocalEndpointJson> local_endpoint_json_rows(const std::vector<PerchRow>& entries, bool show_workers,
                                                        const store::ProjectIndex& index);

std::string_view instance_status_text(wire::InstanceStatus s);

// A subnet's roster rows as JSON records; `status_override` (by endpoint id) replaces
// a row's own status.
std::vector<RosterEndpointJson> roster_endpoint_rows(
    const std::vector<EndpointRow>& rows, bool show_workers,
    const std::map<std::string, wire::InstanceStatus, std::less<>>& status_override);

// One subnet as node and subnet status count it.
struct SubnetSummary {
  std::string name;
  std::optional<std::string> modes_text;  // the captured modes here, when captured
  std::uint64_t node_count = 1;           // distinct node ids, never below 1
  std::uint64_t endpoint_count = 0;       // endpoint ids of its roster snapshot
  std::optional<store::Mode> mode;        // none: unknown
  bool operator==(const SubnetSummary&) const = default;
};
// Every subnet record in store order, or the one named `only`. `self` is this node's id
// (empty when it has none).
std::vector<SubnetSummary> subnet_summaries(const store::SubnetStore& subnets, const store::AccessStore& access,
                                            const store::RosterStore& roster, const SnapshotSet& snaps,
                                            std::string_view self, const std::optional<std::string>& only);

// Whether some subnet of the view hides the endpoint (subnets in name order).
bool is_hidden_in_any_subnet(const VisibilityView& view, std::string_view endpoint);

}  // namespace qel::cli
