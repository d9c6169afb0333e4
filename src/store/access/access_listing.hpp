// Access rules as text for people: one display row per rule and the fixed seven-column
// table of those rows. Subjects are named by the roster's node label map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/access/access_records.hpp"
#include "store/trust/roster.hpp"

namespace qel::store::access {

struct AccessRuleRow {
  std::string scope;  // "node", or the endpoint id whose chain holds the rule
  std::string tier;   // "node-rule" or "endpoint-rule"
  std::string subject;
  std::optional<std::string> subject_label;  // node subjects with a known label only
  std::string surface;                       // joined with ",", or "every"
  std::string decision;
  std::optional<std::string> origin;  // "user" or "agent"; none for any
  std::string provenance;
  std::string remove;

  bool operator==(const AccessRuleRow&) const = default;
};

using NodeLabels = std::map<std::string, std::string>;

AccessRuleRow rule_row(std::string_view scope, std::string_view tier, const AccessRule& rule,
                       const NodeLabels& labels);
// By each field in turn, byte order, an absent value first; stable.
void sort_rule_rows(std::vector<AccessRuleRow>& rows);
// The JSON form: fields in order, `subject_label` and `origin` left out when absent.
std::string rule_rows_json(const std::vector<AccessRuleRow>& rows);

// Every "|" becomes "\|".
std::string escape_cell(std::string_view cell);
// "| " + cells joined by " | " + " |" and a line feed.
std::string table_line(const std::vector<std::string>& cells);
// The SCOPE/TIER/SUBJECT/SURFACE/ORIGIN/DECISION/FROM table, padded by character count.
std::string list_rules_text(const std::vector<AccessRuleRow>& rows);

}  // namespace qel::store::access
