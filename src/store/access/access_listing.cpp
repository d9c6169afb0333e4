/*
 * Flattens access rules into rows of display strings and prints those rows as a pipe table or as
 * JSON. A rule goes through rule_row first; both printers then take the rows in the order given,
 * so a caller that wants a repeatable listing runs sort_rule_rows before them. Rows hold raw text:
 * escaping happens only while the table is built, and the JSON carries the cells unescaped.
 */
#include "store/access/access_listing.hpp"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "proto/json.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_enums.hpp"
#include "store/access/access_changes.hpp"

namespace qel::store::access {

AccessRuleRow rule_row(std::string_view scope, std::string_view tier, const AccessRule& rule,
                       const NodeLabels& labels) {
  AccessRuleRow row;
  row.scope = std::string(scope);
  row.tier = std::string(tier);
  row.subject = subject_text(rule.subject);
  // Only a node subject is looked up in the label map. A label that is blank after trimming counts
  // as none, so the table falls back to the subject text instead of printing an empty name.
  if (auto* n = std::get_if<Subject::Node>(&rule.subject.value)) {
    if (auto it = labels.find(n->node); it != labels.end()) {
      auto label = proto::text::trim(it->second);
      if (!label.empty()) row.subject_label = std::string(label);
    }
  }
  if (rule.surfaces.empty()) {
    row.surface = "every";
  } else {
    for (std::size_t i = 0; i < rule.surfaces.size(); ++i) row.surface += (i ? "," : "") + rule.surfaces[i];
  }
  row.decision = std::string(spelling_of(rule.decision));
  // Any stays unset, which drops the key from the JSON and prints "-" in the table.
  if (rule.origin != RuleOrigin::Any) row.origin = std::string(spelling_of(rule.origin));
  row.provenance = std::string(spelling_of(rule.provenance));
  row.remove = format_rule_remove_command(scope, rule);
  return row;
}

void sort_rule_rows(std::vector<AccessRuleRow>& rows) {
  // All nine fields take part, so rows that still tie are identical. A new row field must go into
  // both tuples, or rows differing only in it keep their input order.
  std::stable_sort(rows.begin(), rows.end(), [](const AccessRuleRow& a, const AccessRuleRow& b) {
    return std::tie(a.scope, a.tier, a.subject, a.subject_label, a.surface, a.decision, a.origin, a.provenance,
                    a.remove) < std::tie(b.scope, b.tier, b.subject, b.subject_label, b.surface, b.decision,
                                         b.origin, b.provenance, b.remove);
  });
}

std::string rule_rows_json(const std::vector<AccessRuleRow>& rows) {
  // Starting from an array makes an empty listing print as [] and not null; the ordered type keeps
  // keys in the order they are set below.
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o;
    o["scope"] = r.scope;
    o["tier"] = r.tier;
    o["subject"] = r.subject;
    if (r.subject_label) o["subject_label"] = *r.subject_label;
    o["surface"] = r.surface;
    o["decision"] = r.decision;
    if (r.origin) o["origin"] = *r.origin;
    o["provenance"] = r.provenance;
    o["remove"] = r.remove;
    arr.push_back(std::move(o));
  }
  return proto::json::to_pretty(arr);
}

std::string escape_cell(std::string_view cell) {
  std::string out;
  for (char c : cell) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string table_line(const std::vector<std::string>& cells) {
  std::string line = "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) line += (i ? " | " : "") + cells[i];
  return line + " |\n";
}

std::string list_rules_text(const std::vector<AccessRuleRow>& rows) {
  std::vector<std::vector<std::string>> table;
  table.push_back({"SCOPE", "TIER", "SUBJECT", "SURFACE", "ORIGIN", "DECISION", "FROM"});
  for (const auto& r : rows)
    table.push_back({r.scope, r.tier, r.subject_label ? "node:" + *r.subject_label : r.subject, r.surface,
                     r.origin.value_or("-"), r.decision, r.provenance});
  // Escaping comes before measuring because it lengthens cells: "a|b" has three characters, its
  // escaped form four. With widths taken earlier, the unsigned subtraction in `padded` could wrap
  // around.
  for (auto& line : table)
    for (auto& cell : line) cell = escape_cell(cell);
  // Sized from the header, so each row pushed above must have no more cells than the header has.
  std::vector<std::size_t> width(table.front().size(), 0);
  for (const auto& line : table)
    for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], proto::text::char_count(line[i]));
  auto padded = [&](const std::vector<std::string>& line) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < line.size(); ++i)
      cells.push_back(line[i] + std::string(width[i] - proto::text::char_count(line[i]), ' '));
    return table_line(cells);
  };
  std::string out = padded(table.front());
  std::vector<std::string> rule;
  for (auto w : width) rule.push_back(std::string(w, '-'));
  out += table_line(rule);
  for (std::size_t i = 1; i < table.size(); ++i) out += padded(table[i]);
  if (rows.empty()) out += "(no rules \u2014 every decision comes from the posture tiers above)\n";
  return out;
}

}  // namespace qel::store::access
