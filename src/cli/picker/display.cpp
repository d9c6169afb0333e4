#include "cli/picker/display.hpp"

#include <time.h>

#include <cctype>
#include <map>
#include <optional>
#include <set>

namespace qel::cli::picker {

StatusClass status_class(const PickerRow& row) {
  if (row.liveness == Liveness::Suspended) return StatusClass::Suspended;
  if (row.liveness != Liveness::Online) return StatusClass::Offline;
  if (row.unbound) return StatusClass::Unbound;
  if (row.controller || row.held) return StatusClass::OnlineControlled;
  if (row.kind == "live_agent" && row.agent_linked != true) return StatusClass::OnlineHarnessOnly;
  return StatusClass::Online;
}

}  // namespace qel::cli::picker

namespace qel::cli::picker::model {

std::string class_glyph(StatusClass c, bool colour) { return paint(status_glyph(c), status_colour(c), colour); }

std::string category_label(Category c, std::string_view project_name, std::string_view node_label) {
  switch (c) {
    case Category::Project: return std::string(project_name) + "/";
    case Category::ThisNode: return std::string(node_label) + " (here)";
    case Category::Subnets: return "Subnets";
  }
  return "Subnets";
}

std::vector<AdapterChoice> adapter_choices(const std::vector<CatalogueEntry>& catalogue) {
  std::vector<AdapterChoice> out;
  for (const auto& e : catalogue) {
    out.push_back({e.name, std::nullopt, 0});
    for (const auto& p : e.shipped_profiles) out.push_back({e.name, p, 1});
    for (const auto& p : e.local_profiles) out.push_back({e.name, p, 1});
  }
  return out;
}

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The length of a drive prefix ("C:") at the start, else 0.
std::size_t prefix_len(std::string_view p) {
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return 2;
  return 0;
}

}  // namespace

std::string parent_folder_name(std::string_view path) {
  const std::size_t pre = prefix_len(path);
  std::vector<std::string_view> parts;
  for (std::size_t i = pre; i < path.size();) {
    while (i < path.size() && is_sep(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_sep(path[i])) ++i;
    if (i > start) parts.push_back(path.substr(start, i - start));
  }
  if (parts.empty()) return {};  // only a prefix or a root: no parent
  if (parts.size() >= 2) return std::string(parts[parts.size() - 2]);
  // The parent is the prefix and root alone ("C:\" gives "C:").
  std::string out;
  for (char c : path.substr(0, pre)) out += c;
  return out;
}

std::vector<std::string> project_labels(const std::vector<ProjectEntry>& projects) {
  std::map<std::string, std::set<std::string>> paths;
  for (const auto& p : projects) paths[p.label].insert(p.path);
  std::vector<std::string> out;
  for (const auto& p : projects) {
    if (paths[p.label].size() < 2) {
      out.push_back(p.label);
      continue;
    }
    std::string folder = parent_folder_name(p.path);
    out.push_back(folder.empty() ? p.label : p.label + " (" + folder + ")");
  }
  return out;
}

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Seconds since the epoch of an RFC 3339 timestamp; none when it is not one.
std::optional<time_t> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  return ::timegm(&t) - offset;
}

std::string last_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = s.size();
  while (i > 0 && count < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return std::string(s.substr(i));
}

}  // namespace

std::string session_line(const SessionEntry& s) {
  std::string out = s.title.empty() ? s.summary : s.title;
  if (s.adapter) out += " [" + *s.adapter + "]";
  out += " - ";
  if (auto t = parse_rfc3339(s.started)) {
    struct tm local {};
    ::localtime_r(&*t, &local);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%I:%M%p %m-%d-%Y", &local);
    out.append(buf, n);
  } else {
    out += s.started;
  }
  out += " (\u2026" + last_chars(s.session_id, 5) + ")";
  return out;
}

}  // namespace qel::cli::picker::model
