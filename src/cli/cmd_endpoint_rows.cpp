#include "cli/cmd_endpoint_rows.hpp"

#include <algorithm>

#include "proto/text.hpp"

namespace qel::cli {

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = chars(s); n < width; ++n) out += ' ';
  return out;
}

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
                       const std::optional<std::string>& project_label) {
  ListRow row;
  row.id = perch.id;
  row.type_text = perch.endpoint_type.empty() ? "-" : perch.endpoint_type;
  row.description = record && record->resources ? *record->resources : "-";
  row.project_label = project_label;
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

std::string render_list_rows(const std::vector<ListRow>& rows, bool detail, bool colour) {
  std::size_t id_w = 0, proj_w = 0, type_w = 0, status_w = 0;
  auto project_cell = [](const ListRow& r) { return r.project_label ? *r.project_label + "/" : std::string("-"); };
  auto word = [](const ListRow& r) { return r.corrupt ? std::string_view("CORRUPT") : status_word(r.status); };
  for (const auto& r : rows) {
    id_w = std::max(id_w, chars(r.id));
    proj_w = std::max(proj_w, chars(project_cell(r)));
    type_w = std::max(type_w, chars(r.type_text));
    status_w = std::max(status_w, chars(word(r)));
  }
  std::string out;
  for (const auto& r : rows) {
    ListStatus look = r.corrupt ? ListStatus::Suspended : r.status;
    std::string_view code = status_colour(look);
    std::string_view w = word(r);
    out += "  " + paint(status_glyph(look), code, colour) + " " + pad(r.id, id_w) + "  " + pad(project_cell(r), proj_w) +
           "  " + pad(r.type_text, type_w) + "  " + paint(w, code, colour);
    if (detail) {
      for (std::size_t n = chars(w); n < status_w; ++n) out += ' ';
      out += "  " + r.description;
    }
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
  std::string out = "SELF: " + s.id + "  " + s.state;
  if (!blank(s.description)) out += "  — " + *s.description;
  if (!blank(s.self_node)) out += "  (self @ " + std::string(proto::text::trim(*s.self_node)) + ")";
  if (s.psyche_host_error) {
    const auto& e = *s.psyche_host_error;
    out += "\n  psyche-host: FAILED (" + e.reason + "; " + std::to_string(e.attempts) + " attempt" +
           (e.attempts == 1 ? "" : "s") + "; " + e.ts + ")";
  }
  if (!blank(s.drop_dir)) out += "\n  commune drop dir: " + *s.drop_dir;
  if (!blank(s.translation_fault))
    out += "\n  input-translation: FAILED (" + *s.translation_fault +
           ") — typed input may not reach this session; start a fresh one with `qel endpoint start <id>`";
  if (!blank(s.host_error))
    out += "\n  host: FAILED — the daemon could not host or resume this endpoint (" + *s.host_error + ")";
  return out;
}

}  // namespace qel::cli
