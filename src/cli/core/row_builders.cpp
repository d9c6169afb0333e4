/*
 * Turns stored records and rows into what the listing and status commands print. Local perch rows
 * pass through skip_worker_rows first, then each is joined with its info record and its project
 * from the index, for the table and for JSON alike. Roster rows take another path, with an
 * override map for their status, and subnet summaries merge three stores and the snapshots into
 * counts. Nothing is kept between calls, so a row is as fresh as the stores and files read for it.
 */
#include "cli/core/row_builders.hpp"

#include <set>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

namespace {

bool is_worker(std::string_view kind) { return kind == "worker"; }

// The record the row was listed from; read now for a row made without one.
std::optional<store::InfoJson> record_of(const PerchRow& p) {
  // A record the row already carries wins, which spares a file read and keeps the row consistent
  // with the listing it came from.
  if (p.record) return p.record;
  return store::info_json::read(store::perch::endpoint_dir(p.id));
}

}  // namespace

std::vector<PerchRow> skip_worker_rows(const std::vector<PerchRow>& rows, bool show_workers) {
  std::vector<PerchRow> out;
  for (const auto& r : rows)
    if (show_workers || !is_worker(r.endpoint_type)) out.push_back(r);
  return out;
}

std::optional<PerchRow> find_row_by_id(const std::vector<PerchRow>& rows, std::string_view id) {
  for (const auto& r : rows)
    if (r.id == id) return r;
  return std::nullopt;
}

std::optional<ProjectEntry> first_project(const store::ProjectIndex& index, std::string_view id) {
  auto it = index.endpoints.find(std::string(id));
  if (it == index.endpoints.end()) return std::nullopt;
  const auto& p = it->second;
  if (!p.project_id && !p.display) return std::nullopt;
  return ProjectEntry{p.project_id.value_or(*p.display), p.display.value_or(*p.project_id), p.source.value_or("")};
}

namespace {

std::optional<std::string> known_display(const store::ProjectIndex& index, std::string_view project_id) {
  // The first hit wins, endpoint by endpoint: its own project is tried before its references, so
  // an earlier endpoint's reference beats a later endpoint's own project. Directory entries are
  // asked only when no endpoint names the project.
  for (const auto& [id, p] : index.endpoints) {
    // An unset project id compares unequal to every id, so such endpoints drop out here without a
    // check of their own.
    if (p.project_id == project_id && p.display) return p.display;
    for (const auto& ref : p.refs)
      if (ref.id == project_id && !ref.display.empty()) return ref.display;
  }
  for (const auto& [dir, c] : index.cwds)
    if (c.id == project_id && !c.display.empty()) return c.display;
  return std::nullopt;
}

}  // namespace

void name_known_project(ListRow& row, const store::ProjectIndex& index) {
  if (!row.project) return;
  // Only the display text changes; the project id stays as the row brought it.
  if (auto display = known_display(index, row.project->project_id)) row.project->display = *display;
}

std::vector<ListRow> local_table_rows(const std::vector<PerchRow>& entries, bool show_workers,
                                      const store::ProjectIndex& index) {
  std::vector<ListRow> out;
  // The filtered rows are a temporary that the range-for keeps alive to the end of the loop, so
  // `p` must not be kept beyond it.
  for (const auto& p : skip_worker_rows(entries, show_workers))
    out.push_back(local_list_row(p, record_of(p), first_project(index, p.id)));
  return out;
}

LocalEndpointJson local_endpoint_json(const PerchRow& p) {
  LocalEndpointJson r;
  r.id = p.id;
  // The state member carries the endpoint type; whether the perch is ready or alive goes in
  // members of its own.
  r.state = p.endpoint_type;
  r.address = p.address;
  r.ready = p.ready;
  r.alive = p.alive;
  r.unbound = p.unbound;
  return r;
}

std::vector<LocalEndpointJson> local_endpoint_json_rows(const std::vector<PerchRow>& entries, bool show_workers,
                                                        const store::ProjectIndex& index) {
  std::vector<LocalEndpointJson> out;
  for (const auto& p : skip_worker_rows(entries, show_workers)) {
    LocalEndpointJson r = local_endpoint_json(p);
    if (auto project = first_project(index, p.id)) r.project = project->project_id;
    const auto dir = store::perch::endpoint_dir(p.id);
    // An unbound perch gets no activity at all, so the member stays absent.
    if (!p.unbound) r.activity = store::perch::activity_label(dir);
    // One lookup serves both the host error and the drop directory, so the two come from the same
    // record. It may be none: the host error is then left unset, while commune_drop_dir is still
    // asked.
    auto rec = record_of(p);
    if (rec) r.host_error = rec->host_error;
    r.drop_dir = commune_drop_dir(rec);
    out.push_back(std::move(r));
  }
  return out;
}

std::string_view instance_status_text(wire::InstanceStatus s) { return proto::json::spelling(s); }

std::vector<RosterEndpointJson> roster_endpoint_rows(
    const std::vector<EndpointRow>& rows, bool show_workers,
    const std::map<std::string, wire::InstanceStatus, std::less<>>& status_override) {
  std::vector<RosterEndpointJson> out;
  for (const auto& row : rows) {
    const auto& i = row.instance;
    // A row without an endpoint type is not taken for a worker and stays in the list.
    if (!show_workers && i.endpoint_type && is_worker(*i.endpoint_type)) continue;
    RosterEndpointJson r;
    r.id = row.id;
    r.node = i.node;
    r.node_label = i.node_label;
    // Looked up by the row's endpoint id; a row without an entry keeps the status of its own
    // instance.
    auto o = status_override.find(row.id);
    r.status = std::string(instance_status_text(o != status_override.end() ? o->second : i.status));
    r.resources = i.resources;
    r.endpoint_type = i.endpoint_type;
    // Only the front entry is shown; front() on an empty list would be undefined, hence the test.
    if (!i.recent_projects.empty()) r.project = i.recent_projects.front();
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SubnetSummary> subnet_summaries(const store::SubnetStore& subnets, const store::AccessStore& access,
                                            const store::RosterStore& roster, const SnapshotSet& snaps,
                                            std::string_view self, const std::optional<std::string>& only) {
  std::vector<SubnetSummary> out;
  for (const auto& rec : subnets.subnets) {
    // A name that matches no record gives an empty result, not an error.
    if (only && rec.name != *only) continue;
    SubnetSummary s;
    s.name = rec.name;
    s.mode = rec.mode;
    for (const auto& c : access.captured_subnets)
      if (c.subnet == rec.name) {
        s.modes_text = subnet_modes_text(c.modes);
        break;
      }
    // A set, because the same node can come from all three sources. With self A, members A and B,
    // and snapshot nodes B and C, the count is 3. This relies on all three spelling a node id the
    // same way.
    std::set<std::string, std::less<>> nodes;
    if (!self.empty()) nodes.emplace(self);
    for (const auto& m : roster.members)
      if (m.subnet == rec.name && !roster.is_tombstoned(rec.name, m.pubkey_hex)) nodes.insert(m.pubkey_hex);
    // Tombstones filter only the member list above: a node that still has an instance in the
    // snapshot is counted here.
    if (auto it = snaps.find(rec.name); it != snaps.end()) {
      // Counts ids, not instances: one id with instances on two nodes adds one endpoint but two
      // nodes.
      s.endpoint_count = it->second.by_id.size();
      for (const auto& [id, instances] : it->second.by_id)
        for (const auto& i : instances) nodes.insert(i.node);
    }
    s.node_count = std::max<std::uint64_t>(1, nodes.size());
    out.push_back(std::move(s));
  }
  return out;
}

bool is_hidden_in_any_subnet(const VisibilityView& view, std::string_view endpoint) {
  // The keys of hide_new serve as the list of subnets to ask about. The flag beside each key is
  // not read here; is_hidden_row decides.
  for (const auto& [subnet, hide_new] : view.hide_new)
    if (is_hidden_row(view, subnet, endpoint)) return true;
  return false;
}

}  // namespace qel::cli
