// The project index, index/project-index.json under the state home: which project each
// endpoint works on and refers to, and which project each working directory belongs
// to. The brain's writer keeps it; the command line only reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct ProjectRefEntry {
  std::string id;
  std::string dir;
  std::string display;
  std::optional<std::string> source;
  bool operator==(const ProjectRefEntry&) const = default;
  static const proto::json::RecordDef<ProjectRefEntry>& json_def();
};

struct EndpointProject {
  std::optional<std::string> project_id;
  std::optional<std::string> display;
  std::optional<std::string> source;  // "session-cwd", "origin-cwd" or "context-recency"
  std::uint64_t updated_ms = 0;
  std::vector<ProjectRefEntry> refs;
  bool operator==(const EndpointProject&) const = default;
  static const proto::json::RecordDef<EndpointProject>& json_def();
};

struct CwdProject {
  std::string id;
  std::string display;
  bool operator==(const CwdProject&) const = default;
  static const proto::json::RecordDef<CwdProject>& json_def();
};

struct ProjectIndex {
  std::uint32_t schema = 1;
  std::uint64_t generated_ms = 0;
  std::string source_generation;
  std::map<std::string, EndpointProject> endpoints;
  std::map<std::string, CwdProject> cwds;  // by store::normalize_slashes of the directory
  bool operator==(const ProjectIndex&) const = default;
  static const proto::json::RecordDef<ProjectIndex>& json_def();
};

struct ProjectIndexError {
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  struct UnsupportedSchema {
    std::uint64_t schema = 0;
    bool operator==(const UnsupportedSchema&) const = default;
  };
  std::variant<Missing, Invalid, UnsupportedSchema> value;
  bool operator==(const ProjectIndexError&) const = default;
};

}  // namespace qel::store

namespace qel::store::project_index {

using LoadResult = qel::Result<ProjectIndex, ProjectIndexError>;

std::filesystem::path index_dir();
std::filesystem::path path();

// The version is checked before anything else is decoded.
LoadResult load_from(const std::filesystem::path& file);
LoadResult load();
// The compact form, as the whole file.
std::string to_stored(const ProjectIndex& index);
// Compact JSON written through a sibling file and a rename, so readers see it whole.
qel::Result<void, platform::IoError> save(const std::filesystem::path& file, const ProjectIndex& index);

std::optional<CwdProject> lookup_cwd(const ProjectIndex& index, const std::filesystem::path& dir);
std::optional<EndpointProject> endpoint_entry(const LoadResult& loaded, std::string_view id);
// SHA-256 (hex) over the sorted "name:commit" lines of the "p-" branches.
std::string source_generation(const std::vector<std::pair<std::string, std::string>>& branches);

}  // namespace qel::store::project_index

namespace qel::store::projindex {
// "key:value" for each pair whose key begins with "p-".
std::vector<std::string> project_pair_lines(const std::vector<std::pair<std::string, std::string>>& pairs);
}  // namespace qel::store::projindex
