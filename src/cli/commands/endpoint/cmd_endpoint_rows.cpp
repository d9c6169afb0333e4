#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "cli/core/output.hpp"
#include "cli/route/visibility_view.hpp"
#include "proto/text.hpp"

namespace qel::cli {

namespace {

bool blank(const std::optional<std::string>& s) { return !s || proto::text::trim(*s).empty(); }

int rank(const ListRow& r) {
  if (r.corrupt) return 255;
  switch (r.status) {
    case ListStatus::Online: return 0;
    case ListStatus::OnlineHarnessOnly: return 1;
    case ListStatus::OnlineControlled: return 2;
    case ListStatus::Unbound: return 3;
    case ListStatus::Suspended: return 4;
    case ListStatus::Offline: return 5;
  }
  return 5;
}

}  // namespace

std::vector<EndpointRow> build_endpoint_rows(const wire::RosterSnapshot& snapshot, const VisibilityView& view,
                                             std::string_view subnet) {
  std::vector<EndpointRow> out;
  for (const auto& [id, instances] : snapshot.by_id) {  // an ordered map: byte order of ids
    if (is_hidden_row(view, subnet, id)) continue;
    // An endpoint that runs somewhere is shown where it runs; one that runs nowhere (its
    // node stopped, or this node cannot reach it) stays under its node, offline.
    const bool runs = std::any_of(instances.begin(), instances.end(),
                                  [](const wire::Instance& i) { return i.status != wire::InstanceStatus::Offline; });
    for (const auto& inst : instances) {
      if (runs && inst.status == wire::InstanceStatus::Offline) continue;
      EndpointRow row{id, inst};
      if (!row.instance.node_label)
        if (auto it = snapshot.node_labels.find(inst.node); it != snapshot.node_labels.end())
          row.instance.node_label = it->second.label;
      out.push_back(std::move(row));
    }
  }
  return out;
}

ListRow remote_list_row(const EndpointRow& row) {
  const auto& i = row.instance;
  ListRow r;
  r.id = row.id;
  r.type_text = i.endpoint_type && !i.endpoint_type->empty() ? *i.endpoint_type : "-";
  r.description = i.resources ? *i.resources : "-";
  if (!i.recent_projects.empty()) r.project = ProjectEntry{i.recent_projects.front(), i.recent_projects.front(), ""};
  switch (i.status) {
    case wire::InstanceStatus::Active:
    case wire::InstanceStatus::Dormant:
      if (!i.bound)
        r.status = ListStatus::Unbound;
      else if (i.controller_node || i.controlled)
        r.status = ListStatus::OnlineControlled;
      else if (i.harness_only)
        r.status = ListStatus::OnlineHarnessOnly;
      else
        r.status = ListStatus::Online;
      break;
    case wire::InstanceStatus::Suspended: r.status = ListStatus::Suspended; break;
    case wire::InstanceStatus::Offline: r.status = ListStatus::Offline; break;
  }
  return r;
}

std::string node_display(std::string_view node, const std::optional<std::string>& label) {
  std::string short_id = std::string(node.substr(0, 8)) + "\u2026";
  if (label && !proto::text::trim(*label).empty()) return shown_text(*label) + " (" + short_id + ")";
  return short_id;
}

std::string paint(std::string_view text, std::string_view code, bool colour) {
  if (!colour) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string_view status_word(ListStatus s) {
  switch (s) {
    case ListStatus::Offline: return "OFFLINE";
    case ListStatus::Suspended: return "SUSPENDED";
    case ListStatus::Online: return "ONLINE";
    case ListStatus::OnlineHarnessOnly: return "ONLINE - HARNESS ONLY";
    case ListStatus::OnlineControlled: return "ONLINE + CONTROLLED";
    case ListStatus::Unbound: return "UNBOUND";
  }
  return "OFFLINE";
}

std::string_view status_glyph(ListStatus s) {
  return s == ListStatus::Offline || s == ListStatus::OnlineHarnessOnly ? "\u25a2" : "\u25a0";
}

std::string_view status_colour(ListStatus s) {
  switch (s) {
    case ListStatus::Online: return "32";
    case ListStatus::OnlineHarnessOnly: return "93";
    case ListStatus::OnlineControlled: return "34";
    case ListStatus::Unbound: return "31";
    default: return "90";
  }
}

ListRow local_list_row(const PerchRow& perch, const std::optional<store::InfoJson>& record,
                       const std::optional<ProjectEntry>& project) {
  ListRow row;
  row.id = perch.id;
  row.type_text = perch.endpoint_type.empty() ? "-" : perch.endpoint_type;
  row.description = record && record->resources ? *record->resources : "-";
  row.project = project;
  row.corrupt = perch.endpoint_type == "corrupt";
  if (perch.unbound)
    row.status = ListStatus::Unbound;
  else if (!perch.alive)
    row.status = ListStatus::Offline;
  else if (record && (record->driven_by || record->controlled))
    row.status = ListStatus::OnlineControlled;
  else if (perch.endpoint_type == "live_agent")
    row.status = record && record->controllable.value_or(false) ? ListStatus::Online : ListStatus::OnlineHarnessOnly;
  else
    row.status = ListStatus::Online;
  return row;
}

OrderedRows order_list_rows(std::vector<ListRow> rows, bool show_all) {
  OrderedRows out;
  for (auto& r : rows) {
    if (!r.corrupt && r.status == ListStatus::Suspended && !show_all) {
      ++out.hidden;
      continue;
    }
    out.shown.push_back(std::move(r));
  }
  std::stable_sort(out.shown.begin(), out.shown.end(), [](const ListRow& a, const ListRow& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    return a.id < b.id;
  });
  return out;
}

std::vector<std::optional<std::string>> project_labels(const std::vector<ListRow>& rows) {
  std::map<std::string, std::set<std::string>> ids_by_display;
  for (const auto& r : rows)
    if (r.project) ids_by_display[r.project->display].insert(r.project->project_id);
  std::vector<std::optional<std::string>> out;
  for (const auto& r : rows) {
    if (!r.project) {
      out.emplace_back();
      continue;
    }
    const bool shared = ids_by_display[r.project->display].size() > 1 && !r.project->project_id.empty();
    out.emplace_back(shared ? r.project->display + " (" + r.project->project_id + ")" : r.project->display);
  }
  return out;
}

// Every cell in its shown form, and aligned by it.
std::string render_list_rows(const std::vector<ListRow>& rows, bool detail, bool colour) {
  std::size_t id_w = 0, proj_w = 0, type_w = 0, status_w = 0;
  std::vector<std::string> project_cells;
  for (const auto& label : project_labels(rows)) project_cells.push_back(label ? *label + "/" : std::string("-"));
  auto word = [](const ListRow& r) { return r.corrupt ? std::string_view("CORRUPT") : status_word(r.status); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    id_w = std::max(id_w, shown_width(rows[i].id));
    proj_w = std::max(proj_w, shown_width(project_cells[i]));
    type_w = std::max(type_w, shown_width(rows[i].type_text));
    status_w = std::max(status_w, shown_width(word(rows[i])));
  }
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ListRow& r = rows[i];
    ListStatus look = r.corrupt ? ListStatus::Suspended : r.status;
    std::string_view code = status_colour(look);
    std::string_view w = word(r);
    out += "  " + paint(status_glyph(look), code, colour) + " " + shown_padded(r.id, id_w) + "  " +
           shown_padded(project_cells[i], proj_w) + "  " + shown_padded(r.type_text, type_w) + "  " +
           paint(w, code, colour);
    if (detail) out += std::string(status_w - w.size(), ' ') + "  " + shown_text(r.description);
    out += "\n";
  }
  return out;
}

std::string print_list_totals(std::size_t shown, std::size_t hidden, bool colour) {
  std::string text = "  Total: " + std::to_string(shown);
  if (hidden != 0) text += " (+" + std::to_string(hidden) + " suspended hidden)";
  return paint(text, "90", colour) + "\n";
}

std::string print_endpoint_host_status(const HostStatus& s) {
  std::string out = "SELF: " + shown_text(s.id) + "  " + shown_text(s.state);
  if (!blank(s.description)) out += "  — " + shown_text(*s.description);
  if (!blank(s.self_node)) out += "  (self @ " + shown_text(proto::text::trim(*s.self_node)) + ")";
  if (s.psyche_host_error) {
    const auto& e = *s.psyche_host_error;
    out += "\n  psyche-host: FAILED (" + shown_text(e.reason) + "; " + std::to_string(e.attempts) + " attempt" +
           (e.attempts == 1 ? "" : "s") + "; " + shown_text(e.ts) + ")";
  }
  if (!blank(s.drop_dir)) out += "\n  commune drop dir: " + shown_text(*s.drop_dir);
  if (!blank(s.translation_fault))
    out += "\n  input-translation: FAILED (" + shown_text(*s.translation_fault) +
           ") — typed input may not reach this session; start a fresh one with `qel endpoint start <id>`";
  if (!blank(s.host_error))
    out += "\n  host: FAILED — the daemon could not host or resume this endpoint (" + shown_text(*s.host_error) + ")";
  return out;
}

}  // namespace qel::cli
