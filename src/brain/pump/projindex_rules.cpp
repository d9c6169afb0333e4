/*
 * Stateless string rules and map lookups over what the caller passes in; results are copies, so
 * none refers back to the input.
 */
#include "brain/pump/projindex_rules.hpp"

#include <algorithm>

namespace qel::brain::projindex {

std::optional<std::pair<std::string, std::string>> project_branch(std::string_view branch) {
  // "p-web" gives ("web", "p-web"); "p-" alone also passes, with an empty name.
  if (branch.size() < 2 || !branch.starts_with("p-")) return std::nullopt;
  return std::pair{std::string(branch.substr(2)), std::string(branch)};
}

std::vector<std::string> project_context_dir(const std::vector<std::string>& paths) {
  constexpr std::string_view marker = "project-context.md";
  std::set<std::string> dirs;
  for (const auto& p : paths) {
    auto slash = p.rfind('/');
    // "a/b/project-context.md" yields "a/b", while a path with no slash has no directory to
    // report.
    if (slash == std::string::npos) continue;
    if (std::string_view(p).substr(slash + 1) == marker) dirs.insert(p.substr(0, slash));
  }
  return {dirs.begin(), dirs.end()};
}

bool entry_in_project(const std::map<std::string, std::set<std::string>>& key_sets, std::string_view key,
                      std::string_view project) {
  auto it = key_sets.find(std::string(key));
  return it != key_sets.end() && it->second.count(std::string(project)) > 0;
}

std::optional<KeyedRecord> lookup_record(const std::map<std::string, KeyedRecord, std::less<>>& table,
                                         std::string_view key) {
  // The table's std::less<> lets the view be searched as it is, without building a string as
  // entry_in_project must.
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace qel::brain::projindex
