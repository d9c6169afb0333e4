// Four selection rules of the project index rebuild: which context-store branches are
// projects, which directories of a branch's tree hold a project context, which entries
// stay in a project's list, and copying one keyed record out.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::brain::projindex {

// ("name", "p-name") for a branch of at least two characters that begins with "p-".
std::optional<std::pair<std::string, std::string>> project_branch(std::string_view branch);

// The directories (text before the last "/") of the paths whose last component is
// exactly "project-context.md", sorted, without repeats; a top-level file marks nothing.
std::vector<std::string> project_context_dir(const std::vector<std::string>& paths);

// The entry's key maps to a set that holds the project's name.
bool entry_in_project(const std::map<std::string, std::set<std::string>>& key_sets, std::string_view key,
                      std::string_view project);

struct KeyedRecord {
  std::string text;
  bool flag = false;
  std::optional<std::string> extra;
  bool operator==(const KeyedRecord&) const = default;
};
std::optional<KeyedRecord> lookup_record(const std::map<std::string, KeyedRecord, std::less<>>& table,
                                         std::string_view key);

}  // namespace qel::brain::projindex
