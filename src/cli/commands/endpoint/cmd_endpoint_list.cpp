#include "cli/commands/endpoint/cmd_endpoint_list.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_unlisted.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "cli/route/roster_snap.hpp"
#include "cli/route/visibility_view.hpp"
#include "platform/settings.hpp"
#include "store/db/registry.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/home/info_json.hpp"
#include "store/home/perch.hpp"
#include "store/context/project_index.hpp"
#include "store/home/probe.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

namespace {

namespace fs = std::filesystem;
using proto::json::JsonValue;
using proto::json::make_array;
using proto::json::make_bool;
using proto::json::make_object;
using proto::json::make_string;
using proto::json::string_or_null;

std::string flags_text(const PerchRow& p) {
  std::string s = p.endpoint_type + "  ready=" + (p.ready ? "true" : "false") + " alive=" + (p.alive ? "true" : "false");
  if (p.unbound) s += "  UNBOUND";
  return s;
}

const PerchRow* find_perch(const std::vector<PerchRow>& perches, const std::string& id) {
  for (const auto& p : perches)
    if (p.id == id) return &p;
  return nullptr;
}

JsonValue opt(const std::optional<std::string>& s) { return string_or_null(s); }

std::string_view instance_word(wire::InstanceStatus s) {
  switch (s) {
    case wire::InstanceStatus::Active: return "Active";
    case wire::InstanceStatus::Dormant: return "Dormant";
    case wire::InstanceStatus::Suspended: return "Suspended";
    case wire::InstanceStatus::Offline: return "Offline";
  }
  return "Offline";
}

struct NodeGroup {
  std::string header;
  std::vector<std::string> subnets;
  std::vector<ListRow> rows;
};

// Rows of other nodes, grouped by node: one row per endpoint (the most recently active
// one wins), the subnets it was seen through, groups in header order.
std::vector<NodeGroup> remote_groups(const SnapshotSet& snaps, const std::vector<std::string>& subnets,
                                     const VisibilityView& view, const std::string& self, bool workers) {
  struct Acc {
    std::optional<std::string> label;
    std::vector<std::string> subnets;
    std::map<std::string, EndpointRow> rows;
  };
  std::map<std::string, Acc> by_node;
  for (const auto& name : subnets) {
    auto it = snaps.find(name);
    if (it == snaps.end()) continue;
    for (auto& row : build_endpoint_rows(it->second, view, name)) {
      if (row.instance.endpoint_type == "worker" && !workers) continue;
      if (row.instance.node == self) continue;
      auto& g = by_node[row.instance.node];
      if (!g.label && row.instance.node_label && !proto::text::trim(*row.instance.node_label).empty())
        g.label = row.instance.node_label;
      if (std::find(g.subnets.begin(), g.subnets.end(), name) == g.subnets.end()) g.subnets.push_back(name);
      auto held = g.rows.find(row.id);
      if (held == g.rows.end())
        g.rows.emplace(row.id, row);
      else if (row.instance.last_active_ms.value_or(0) > held->second.instance.last_active_ms.value_or(0))
        held->second = row;
    }
  }
  std::vector<NodeGroup> out;
  for (auto& [node, g] : by_node) {
    if (g.rows.empty()) continue;
    NodeGroup group;
    group.header = node_display(node, g.label);
    group.subnets = g.subnets;
    std::sort(group.subnets.begin(), group.subnets.end());
    for (const auto& [id, row] : g.rows) group.rows.push_back(remote_list_row(row));
    out.push_back(std::move(group));
  }
  std::sort(out.begin(), out.end(), [](const NodeGroup& a, const NodeGroup& b) { return a.header < b.header; });
  return out;
}

}  // namespace

std::vector<PerchRow> enumerate_perches() { return roster::roster_enumerate(); }

std::vector<NestedEntry> scan_nested(std::string_view parent) { return roster::scan_nested(parent); }

namespace {

std::optional<ProjectEntry> project_entry(const store::ProjectIndex& index, std::string_view id) {
  auto it = index.endpoints.find(std::string(id));
  if (it == index.endpoints.end()) return std::nullopt;
  const auto& p = it->second;
  if (!p.project_id && !p.display) return std::nullopt;
  return ProjectEntry{p.project_id.value_or(*p.display), p.display.value_or(*p.project_id), p.source.value_or("")};
}

}  // namespace

namespace {

int list_view(const std::vector<std::string>& subnets, bool detail, bool show_all, bool workers, bool json);

}  // namespace

int cmd_endpoint_list(const std::optional<std::string>& subnet, bool detail, bool show_all, bool workers, bool json) {
  store::registry::ScopedProbeTracing tracing(platform::settings::on(platform::settings::Key::PumpTrace));
  auto stage = store::registry::probe_begin("endpoint_list", "none");
  stage.line(std::string("json=") + (json ? "true" : "false") + " show_all=" + (show_all ? "true" : "false") +
             " producer=loading_subnets");
  auto loading = store::registry::probe_begin("roster.subnets", "none");
  auto store_rec = store::subnet::load_store();
  loading.end("outcome=returned rows=" + std::to_string(store_rec.subnets.size()));
  std::vector<std::string> subnets;
  for (const auto& s : store_rec.subnets) subnets.push_back(s.name);
  if (subnet) {
    if (std::find(subnets.begin(), subnets.end(), *subnet) == subnets.end()) {
      print_stderr("NO_SUCH_SUBNET:" + *subnet + "\n");
      stage.end("outcome=refused rc=2 producer=subnet_not_found");
      return 2;
    }
    subnets = {*subnet};
  }
  int code = list_view(subnets, detail, show_all, workers, json);
  stage.end("outcome=returned rc=" + std::to_string(code));
  return code;
}

namespace {

VisibilityView loaded_visibility() {
  auto stage = store::registry::probe_begin("roster.visibility", "none");
  auto view = load_visibility_view();
  stage.end("outcome=returned");
  return view;
}

store::ProjectIndex loaded_project_index() {
  auto stage = store::registry::probe_begin("roster.project_index", "none");
  auto index = store::project_index::load().value_or(store::ProjectIndex{});
  stage.end("outcome=returned");
  return index;
}

int list_view(const std::vector<std::string>& subnets, bool detail, bool show_all, bool workers, bool json) {
  auto self_id = roster::roster_identity();

  if (json) {
    auto read_model = store::registry::probe_begin("roster.read_model", "none");
    auto perches = enumerate_perches();
    JsonValue doc = make_object();
    if (self_id) {
      const PerchRow* p = find_perch(perches, *self_id);
      auto rec = store::info_json::read(store::perch::endpoint_dir(*self_id));
      JsonValue s = make_object();
      set(s, "id", make_string(*self_id));
      set(s, "status", p ? make_string(p->endpoint_type) : JsonValue());
      set(s, "ready", p ? make_bool(p->ready) : JsonValue());
      set(s, "alive", p ? make_bool(p->alive) : JsonValue());
      set(s, "unbound", make_bool(p ? p->unbound : false));
      set(s, "description", rec ? opt(rec->resources) : JsonValue());
      if (rec && rec->psyche_host_error) {
        const auto& e = *rec->psyche_host_error;
        set(s, "psyche_host_error", make_string(e.reason + " (" + std::to_string(e.attempts) + " attempt" +
                                                     (e.attempts == 1 ? "" : "s") + "; " + e.ts + ")"));
      } else {
        set(s, "psyche_host_error", JsonValue());
      }
      if (rec && rec->psyche_role_absent)
        set(s, "psyche_role_absent",
              make_string("no [session." + rec->psyche_role_absent->role +
                                "] role declared — psyche turns skipped (since " + rec->psyche_role_absent->since + ")"));
      if (rec && rec->translation_fault) set(s, "translation_fault", make_string(*rec->translation_fault));
      if (rec && rec->host_error) set(s, "host_error", make_string(*rec->host_error));
      if (auto d = commune_drop_dir(rec)) set(s, "drop_dir", make_string(*d));
      set(doc, "self", std::move(s));
    } else {
      set(doc, "self", JsonValue());
    }
    auto snaps = read_roster_snapshots(snapshot_dir());
    auto view = loaded_visibility();
    std::map<std::string, std::string> local_status;
    for (const auto& p : perches) local_status[p.id] = p.alive || p.unbound ? "Active" : "Offline";
    JsonValue groups = make_array();
    for (const auto& name : subnets) {
      JsonValue endpoints = make_array();
      if (auto it = snaps.find(name); it != snaps.end()) {
        for (const auto& row : build_endpoint_rows(it->second, view, name)) {
          const auto& i = row.instance;
          if (i.endpoint_type == "worker" && !workers) continue;
          JsonValue e = make_object();
          set(e, "id", make_string(row.id));
          set(e, "node", make_string(i.node));
          set(e, "node_label", opt(i.node_label));
          auto ls = local_status.find(row.id);
          set(e, "status", make_string(ls != local_status.end() ? ls->second : std::string(instance_word(i.status))));
          set(e, "resources", opt(i.resources));
          if (i.endpoint_type) set(e, "endpoint_type", make_string(*i.endpoint_type));
          if (!i.recent_projects.empty()) set(e, "project", make_string(i.recent_projects.front()));
          push(endpoints, std::move(e));
        }
      }
      JsonValue group = make_object();
      set(group, "name", make_string(name));
      set(group, "endpoints", std::move(endpoints));
      push(groups, std::move(group));
    }
    const std::size_t group_count = size_of(groups);
    set(doc, "subnets", std::move(groups));
    const auto index = loaded_project_index();
    JsonValue local = make_array();
    for (const auto& p : perches) {
      if (p.endpoint_type == "worker" && !workers) continue;
      JsonValue r = make_object();
      set(r, "id", make_string(p.id));
      set(r, "state", make_string(p.endpoint_type));
      set(r, "address", opt(p.address));
      set(r, "ready", make_bool(p.ready));
      set(r, "alive", make_bool(p.alive));
      set(r, "unbound", make_bool(p.unbound));
      if (auto project = project_entry(index, p.id)) set(r, "project", make_string(project->project_id));
      auto rec = store::info_json::read(store::perch::endpoint_dir(p.id));
      if (rec && rec->host_error) set(r, "host_error", make_string(*rec->host_error));
      if (auto d = commune_drop_dir(rec)) set(r, "drop_dir", make_string(*d));
      push(local, std::move(r));
    }
    const std::size_t local_count = size_of(local);
    set(doc, "local", std::move(local));
    read_model.end("outcome=returned local_rows=" + std::to_string(local_count) +
                   " subnet_groups=" + std::to_string(group_count));
    std::set<std::string, std::less<>> local_ids;
    for (const auto& p : perches) local_ids.insert(p.id);
    JsonValue unlisted = make_array();
    for (const auto& u : probe_unlisted(gather_unlisted(snaps, subnets, local_ids))) {
      JsonValue r = make_object();
      set(r, "id", make_string(u.id));
      set(r, "node", opt(u.node));
      set(r, "provenance", make_string(std::string(provenance_word(u.provenance))));
      set(r, "state", make_string("UNLISTED"));
      set(r, "evidence", make_string(u.evidence));
      set(r, "presence", u.presence == UnlistedPresence::NotAsked ? JsonValue()
                                                                 : make_string(std::string(presence_word(u.presence))));
      push(unlisted, std::move(r));
    }
    set(doc, "unlisted", std::move(unlisted));
    auto render = store::registry::probe_begin("roster.render", "none");
    std::string text;
    int code = 0;
    try {
      text = proto::json::to_pretty(doc);
      print_stdout(text + "\n");
    } catch (const std::exception& e) {
      write_one_line(std::string("JSON_ENCODE_FAIL: ") + e.what());
      code = 1;
    }
    render.end("outcome=returned rc=" + std::to_string(code) + " producer=print_returned");
    return code;
  }

  auto read_model = store::registry::probe_begin("roster.read_model", "none");
  auto identity = store::registry::probe_begin("roster.node_identity", "none");
  const std::string node = self_node_display();
  identity.end("outcome=returned");
  if (self_id) {
    auto perches = enumerate_perches();
    const PerchRow* p = find_perch(perches, *self_id);
    auto rec = store::info_json::read(store::perch::endpoint_dir(*self_id));
    HostStatus s;
    s.id = *self_id;
    s.state = p ? flags_text(*p) : "(no local perch)";
    s.self_node = node;
    if (rec) {
      s.description = rec->resources;
      s.translation_fault = rec->translation_fault;
      s.host_error = rec->host_error;
      s.psyche_host_error = rec->psyche_host_error;
    }
    s.drop_dir = commune_drop_dir(rec);
    print_stdout(print_endpoint_host_status(s) + "\n");
  }

  const auto snaps = read_roster_snapshots(snapshot_dir());
  const auto visibility = loaded_visibility();
  const auto index = loaded_project_index();
  std::vector<ListRow> rows;
  std::set<std::string, std::less<>> local_ids;
  for (const auto& p : enumerate_perches()) {
    if (p.endpoint_type == "worker" && !workers) continue;
    local_ids.insert(p.id);
    rows.push_back(local_list_row(p, store::info_json::read(store::perch::endpoint_dir(p.id)), project_entry(index, p.id)));
  }
  std::vector<ListRow> nested;
  std::vector<std::string> companions;
  if (self_id) {
    for (const auto& e : scan_nested(*self_id)) {
      if (!e.perch) {
        companions.push_back(e.name);
        continue;
      }
      nested.push_back(local_list_row(*e.perch, store::info_json::read(e.dir), project_entry(index, e.name)));
    }
  }
  auto groups = remote_groups(snaps, subnets, visibility, try_self_node_id_hex().value_or(""), workers);
  read_model.end("outcome=returned local_rows=" + std::to_string(rows.size()) +
                 " remote_groups=" + std::to_string(groups.size()) + " nested_rows=" + std::to_string(nested.size()));
  auto unlisted = probe_unlisted(gather_unlisted(snaps, subnets, local_ids));

  auto render = store::registry::probe_begin("roster.render", "none");
  const bool colour = stdout_color_enabled();
  std::string view = paint("This node: " + node, "36", colour) + "\n";
  if (!subnets.empty()) {
    std::string names;
    for (const auto& n : subnets) names += (names.empty() ? "" : ", ") + n;
    view += paint("  Joined subnets: " + names, "90", colour) + "\n";
  }
  auto ordered = order_list_rows(std::move(rows), show_all);
  if (!ordered.shown.empty())
    view += render_list_rows(ordered.shown, detail, colour);
  else if (ordered.hidden == 0)
    view += "  (no local perches)\n";
  view += print_list_totals(ordered.shown.size(), ordered.hidden, colour);
  if (!nested.empty() || !companions.empty()) {
    view += paint("  Your nested perches:", "90", colour) + "\n";
    view += render_list_rows(nested, detail, colour);
    for (const auto& c : companions) view += paint("    " + c + "  psyche companion (status not recorded)", "90", colour) + "\n";
  }
  for (auto& g : groups) {
    view += paint(g.header, "38;5;208", colour) + "\n";
    if (!g.subnets.empty()) {
      std::string names;
      for (const auto& n : g.subnets) names += (names.empty() ? "" : ", ") + n;
      view += paint("  Shared subnets: " + names, "90", colour) + "\n";
    }
    auto shown = order_list_rows(std::move(g.rows), show_all);
    view += render_list_rows(shown.shown, detail, colour);
    view += print_list_totals(shown.shown.size(), shown.hidden, colour);
  }
  print_stdout(view);
  if (!unlisted.empty()) print_stdout(render_unlisted(unlisted, stdout_color_enabled()));
  render.end("outcome=returned producer=print_returned");
  return 0;
}

}  // namespace

}  // namespace qel::cli
