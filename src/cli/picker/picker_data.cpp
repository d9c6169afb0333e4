#include "cli/picker/picker_data.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/route/roster_snap.hpp"
#include "cli/route/visibility_view.hpp"
#include "client/daemon_control.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/util/store_helpers.hpp"
#include "store/util/store_enums.hpp"
#include "store/context/projects.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli::picker {

namespace fs = std::filesystem;

NodeLabels node_labels_from(const store::SubnetStore& subnets, const SnapshotSet& snaps) {
  NodeLabels out;
  for (const auto& s : subnets.subnets) {
    auto it = snaps.find(s.name);
    if (it == snaps.end()) continue;
    for (const auto& [node, label] : it->second.node_labels) out.emplace(node, label.label);
  }
  return out;
}

NodeLabels node_labels() { return node_labels_from(store::subnet::load_store(), read_roster_snapshots(snapshot_dir())); }

namespace {

// The projects an endpoint works on: every project the index names for it, or, for an
// endpoint the index does not list yet (it is rebuilt only now and then), the project
// of the directory its record names, read from the index's directory table when the
// directory is there. A directory inside the state home is no project.
std::vector<ProjectEntry> endpoint_projects(const std::string& id, const std::optional<store::InfoJson>& info,
                                            const store::ProjectIndex& index) {
  std::vector<ProjectEntry> out;
  if (auto it = index.endpoints.find(id); it != index.endpoints.end()) {
    const auto& p = it->second;
    for (const auto& ref : p.refs)
      if (!ref.id.empty()) out.push_back({ref.id, ref.dir, ref.display.empty() ? ref.id : ref.display});
    if (out.empty() && (p.project_id || p.display))
      out.push_back({p.project_id.value_or(p.display.value_or("")), "", p.display.value_or(p.project_id.value_or(""))});
    return out;
  }
  if (!info || !info->cwd || info->cwd->empty() || store::path_is_within(*info->cwd, store::perch::home_dir()))
    return out;
  const std::string& dir = *info->cwd;
  if (auto c = index.cwds.find(store::normalize_slashes(dir)); c != index.cwds.end()) {
    out.push_back({c->second.id, dir, c->second.display});
    return out;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  // Endpoints made in one directory share its identity; git is asked once per directory.
  static thread_local std::map<std::string, store::ProjectIdentity> known;
  auto it = known.find(dir);
  if (it == known.end()) it = known.emplace(dir, store::project::identify_dir(dir)).first;
  out.push_back({it->second.id, dir, it->second.display});
  return out;
}

std::optional<std::string> optional_label(const NodeLabels& labels, const std::string& node) {
  auto it = labels.find(node);
  if (it == labels.end()) return std::nullopt;
  return it->second;
}

bool hidden_type(std::string_view type) { return type == "worker" || type == "psyche"; }

}  // namespace

std::vector<SessionEntry> session_rows(const std::vector<store::SessionEntry>& entries, const std::string& base,
                                       const store::ProjectIndex* index, LabelCache& cache) {
  const std::string root = base.empty() ? std::string() : store::forward_slashes(base);
  auto within = [&](const std::string& cwd) {
    if (root.empty()) return false;
    const std::string p = store::forward_slashes(cwd);
    return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
  };
  std::vector<SessionEntry> out;
  for (const auto& e : entries) {
    if (e.cwd && within(*e.cwd)) continue;  // a session of the base directory itself
    SessionEntry s;
    s.session_id = e.session_id;
    s.started = e.ts;
    s.trigger = std::string(store::spelling_of(e.trigger));
    s.cwd = e.cwd;
    s.adapter = e.adapter;
    if (e.cwd) {
      auto [it, fresh] = cache.try_emplace(*e.cwd);
      if (fresh) {
        if (auto rec = index ? store::project_index::lookup_cwd(*index, *e.cwd) : std::nullopt) {
          it->second = {rec->id, rec->display};
        } else {
          const std::string p = store::forward_slashes(*e.cwd);
          const auto slash = p.rfind('/');
          const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
          it->second = {last, last};
        }
      }
      s.project_id = it->second.first;
      s.summary = it->second.second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SessionEntry> prior_sessions(const fs::path& perch, const store::ProjectIndex& index) {
  std::string home;
  if (auto h = store::perch::try_home_dir()) home = h->string();
  std::vector<store::SessionEntry> logged;
  for (auto& e : store::sessions_log::read_last(perch, store::sessions_log::kKeep))
    if (!e.session_id.empty()) logged.push_back(std::move(e));
  LabelCache cache;
  auto out = session_rows(logged, home, &index, cache);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<PerchRow> skip_machinery_rows(const std::vector<PerchRow>& rows) {
  std::vector<PerchRow> out;
  for (const auto& r : rows)
    if (!hidden_type(r.endpoint_type)) out.push_back(r);
  return out;
}

std::vector<PickerRow> picker_local_rows(const std::vector<PerchRow>& perches, const store::ProjectIndex& index,
                                         const NodeLabels& labels, const std::optional<std::string>& self_node) {
  std::vector<PickerRow> out;
  for (const auto& p : skip_machinery_rows(perches))
    if (auto row = picker_local_row(p, index, labels, self_node)) out.push_back(std::move(*row));
  return out;
}

std::optional<PickerRow> picker_local_row(const PerchRow& perch, const store::ProjectIndex& index,
                                          const NodeLabels& labels, const std::optional<std::string>& self_node) {
  if (hidden_type(perch.endpoint_type)) return std::nullopt;
  const fs::path dir = store::perch::endpoint_dir(perch.id);
  const auto info = store::info_json::read(dir);
  PickerRow r;
  r.id = perch.id;
  r.group = "local";
  r.node_label = "LOCAL";
  r.adapter = info && info->adapter ? *info->adapter : "(unknown adapter)";
  r.projects = endpoint_projects(perch.id, info, index);
  for (const auto& e : r.projects) r.project_keys.push_back(e.key);
  const bool live = perch.alive;
  r.unbound = perch.unbound;
  r.liveness = live || perch.unbound ? Liveness::Online : Liveness::Offline;
  if (!live && !perch.unbound) r.sessions = prior_sessions(dir, index);
  if (info) {
    r.description = info->resources.value_or("");
    r.kind = info->state;
    if (info->driven_by) r.controller = node_display(*info->driven_by, optional_label(labels, *info->driven_by));
    r.viewers = info->viewer_count.value_or(0);
    r.controlled_locally = info->driven_by && self_node && *info->driven_by == *self_node;
    r.held = info->controlled;
    r.agent_linked = info->controllable;
  }
  r.local = true;
  return r;
}

namespace {

int list_rank(wire::InstanceStatus s) {
  switch (s) {
    case wire::InstanceStatus::Active:
    case wire::InstanceStatus::Dormant: return 3;
    case wire::InstanceStatus::Suspended: return 2;
    case wire::InstanceStatus::Offline: return 1;
  }
  return 1;
}

int row_rank(Liveness l) {
  switch (l) {
    case Liveness::Online: return 3;
    case Liveness::Suspended: return 2;
    case Liveness::Offline: return 1;
  }
  return 1;
}

}  // namespace

std::vector<PickerRow> remote_rows(const store::SubnetStore& subnets, const SnapshotSet& snaps,
                                   const VisibilityView& view, const NodeLabels& labels) {
  std::vector<PickerRow> out;
  std::map<std::pair<std::string, std::string>, std::size_t> seen;
  for (const auto& s : subnets.subnets) {
    auto it = snaps.find(s.name);
    if (it == snaps.end()) continue;
    for (const auto& row : build_endpoint_rows(it->second, view, s.name)) {
      const auto& i = row.instance;
      if (i.endpoint_type && hidden_type(*i.endpoint_type)) continue;
      std::string node_text = node_display(i.node, i.node_label);
      std::optional<std::string> controller;
      if (i.controller_node) controller = node_display(*i.controller_node, optional_label(labels, *i.controller_node));
      auto key = std::make_pair(i.node, row.id);
      auto found = seen.find(key);
      if (found == seen.end()) {
        PickerRow r = PickerRow::from_list_row(row, node_text, controller);
        r.group = node_text;
        r.via_subnets = {s.name};
        seen.emplace(key, out.size());
        out.push_back(std::move(r));
        continue;
      }
      PickerRow& held = out[found->second];
      if (std::find(held.via_subnets.begin(), held.via_subnets.end(), s.name) == held.via_subnets.end())
        held.via_subnets.push_back(s.name);
      if (list_rank(i.status) > row_rank(held.liveness)) {
        PickerRow r = PickerRow::from_list_row(row, node_text, controller);
        r.group = std::move(held.group);
        r.via_subnets = std::move(held.via_subnets);
        held = std::move(r);
      }
    }
  }
  return out;
}

std::vector<PickerRow> merge_rows(std::vector<PickerRow> local, std::vector<PickerRow> remote) {
  struct LocalState {
    Liveness liveness;
    std::optional<bool> agent_linked;
    std::string kind;
  };
  std::map<std::string, LocalState> by_id;
  for (const auto& r : local)
    if (r.local) by_id[r.id] = LocalState{r.liveness, r.agent_linked, r.kind};
  for (auto& r : remote) {
    auto it = by_id.find(r.id);
    if (it == by_id.end()) continue;
    r.liveness = it->second.liveness;
    r.agent_linked = it->second.agent_linked;
    r.kind = it->second.kind;
  }
  local.insert(local.end(), std::make_move_iterator(remote.begin()), std::make_move_iterator(remote.end()));
  return local;
}

std::vector<PickerRow> load_picker_data() {
  const auto store_rec = store::subnet::load_store();
  auto snaps = read_roster_snapshots(snapshot_dir());
  const NodeLabels labels = node_labels_from(store_rec, snaps);
  const auto index = store::project_index::load().value_or(store::ProjectIndex{});
  // Reading the rows never mints the node key: without one no row is controlled here.
  const auto self = try_self_node_id_hex();
  // A node nothing here reaches shows its endpoints offline, not as it last said.
  const bool stopped = client::markers::stop_inhibited() && !client::is_running();
  mark_unreachable(snaps, unreachable_from_here(snaps, !stopped, self));
  return merge_rows(picker_local_rows(enumerate_perches(), index, labels, self), remote_rows(store_rec, snaps, load_visibility_view(), labels));
}

}  // namespace qel::cli::picker
