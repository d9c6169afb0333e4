// The project index, index/project-index.json under the state home: which project each
// endpoint works on. The daemon's writer keeps it; the command line only reads it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "platform/result.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}

namespace qel::store {

struct ProjectRefEntry {
  std::string id;
  std::string dir;
  std::string display;
  std::optional<std::string> source;
  static const proto::json::RecordDef<ProjectRefEntry>& json_def();
  bool operator==(const ProjectRefEntry&) const = default;
};

struct EndpointProject {
  std::optional<std::string> project_id;
  std::optional<std::string> display;
  std::optional<std::string> source;
  std::uint64_t updated_ms = 0;
  std::vector<ProjectRefEntry> refs;
  static const proto::json::RecordDef<EndpointProject>& json_def();
  bool operator==(const EndpointProject&) const = default;
};

struct CwdProject {
  std::string id;
  std::string display;
  static const proto::json::RecordDef<CwdProject>& json_def();
  bool operator==(const CwdProject&) const = default;
};

struct ProjectIndex {
  std::uint32_t schema = 1;
  std::uint64_t generated_ms = 0;
  std::string source_generation;
  std::map<std::string, EndpointProject> endpoints;
  std::map<std::string, CwdProject> cwds;
  static const proto::json::RecordDef<ProjectIndex>& json_def();
  bool operator==(const ProjectIndex&) const = default;
};

}  // namespace qel::store

namespace qel::store::project_index {

std::filesystem::path index_dir();
std::filesystem::path path();

// None when the file does not exist; an error text for any other read failure, a
// syntax error, a schema other than 1, or a member of the wrong type.
qel::Result<std::optional<ProjectIndex>, std::string> parse(const std::filesystem::path& file);
// The index, empty when it is missing or cannot be read.
ProjectIndex load();
// The compact form, as the whole file, replaced atomically.
std::string to_stored(const ProjectIndex& index);
qel::Result<void, std::string> write(const std::filesystem::path& file, const ProjectIndex& index);

}  // namespace qel::store::project_index
