// Project identity of a working directory (from its git origin, its repository's top
// level, or its own name) and the recently chosen home subnets, over all projects and
// per project.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store {

struct ProjectIdentity {
  std::string id;       // a-z 0-9 and single inner '-'; never empty
  std::string display;  // for people; never empty
};

}  // namespace qel::store

namespace qel::store::project {

// The id rule applied to a remote URL or a directory name; may be empty.
std::string normalize_id(std::string_view text);
// Never fails; runs git at most twice, 10 seconds each.
ProjectIdentity identify_dir(const std::filesystem::path& dir);
std::string identify_dir_key(const std::filesystem::path& dir);

}  // namespace qel::store::project

namespace qel::store::projects {

inline constexpr std::size_t kRecentCap = 16;

// The file's trimmed, non-empty lines; empty when it cannot be read.
std::vector<std::string> read_recent_list(const std::filesystem::path& file);
// The text moved to the front, earlier copies removed, at most 16 entries kept.
void push_recent(std::vector<std::string>& list, const std::string& text);
// The project's recent homes first, then the node-wide ones, each once.
std::vector<std::string> recent_home_projects(const std::optional<std::string>& key);
// Records a chosen home in the node-wide list and, with a key, in the project's list.
// Failures are absorbed.
void record_recent_home(const std::optional<std::string>& key, std::string_view home);

}  // namespace qel::store::projects
