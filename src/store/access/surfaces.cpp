/*
 * Looks up names in the fixed surface tables and renders the control surfaces as help text.
 * Current and retired names are both compared through surface_name_eq, so they fold letter case
 * alike.
 */
#include "store/access/surfaces.hpp"

namespace qel::store::access {

namespace {

// Works on ASCII letters alone and ignores the locale, so the result is the same on every machine.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const ControlSurface* find_surface(std::string_view name) {
  for (auto& s : CONTROL_SURFACES)
    if (surface_name_eq(s.name, name)) return &s;
  return nullptr;
}

}  // namespace

bool surface_name_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

std::optional<std::string> canonical_surface_name(std::string_view typed) {
  if (auto* s = find_surface(typed)) return std::string(s->name);
  return std::nullopt;
}

// False stands for both a closed surface and an unknown name; canonical_surface_name tells the two
// apart.
bool surface_default_open(std::string_view name) {
  auto* s = find_surface(name);
  return s && s->default_open;
}

bool surface_binds_sender(std::string_view name) {
  auto* s = find_surface(name);
  return s && s->binds_sender;
}

std::vector<std::string_view> default_open_surface_names(std::span<const ControlSurface> rows) {
  std::vector<std::string_view> out;
  for (const auto& r : rows)
    if (r.default_open) out.push_back(r.name);
  return out;
}

std::string render_surface_table(std::span<const ControlSurface> rows) {
  std::string out;
  for (auto& r : rows) {
    out += "  ";
    out += r.name;
    out += " \xE2\x80\x94 ";
    out += r.description;
    out += " (";
    out += r.binds_sender ? "a grant binds the single sender" : "a grant admits the whole machine";
    out += ")\n";
  }
  return out;
}

std::string control_surfaces_help() {
  return "Control surfaces:\n" + render_surface_table(CONTROL_SURFACES);
}

// Retired names are not in CONTROL_SURFACES, so "xfer" gets none from canonical_surface_name and
// is found only here.
std::optional<RetiredSurface> retired_surface(std::string_view name) {
  for (auto& r : RETIRED_SURFACES)
    if (surface_name_eq(r.name, name)) return r;
  return std::nullopt;
}

}  // namespace qel::store::access
