#include "store/context/project_index.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"
#include "store/home/util.hpp"
#include "store/home/perch.hpp"

namespace qel::store {

const proto::json::RecordDef<ProjectRefEntry>& ProjectRefEntry::json_def() {
  static const proto::json::RecordDef<ProjectRefEntry> d{
      "ProjectRefEntry",
      {
          field("id", &ProjectRefEntry::id),
          field("dir", &ProjectRefEntry::dir, Read::Defaulted, Write::SkipEmpty),
          field("display", &ProjectRefEntry::display),
          field("source", &ProjectRefEntry::source, Read::Optional, Write::SkipNone),
      }};
  return d;
}

const proto::json::RecordDef<EndpointProject>& EndpointProject::json_def() {
  static const proto::json::RecordDef<EndpointProject> d{
      "EndpointProject",
      {
          field("project_id", &EndpointProject::project_id, Read::Optional, Write::SkipNone),
          field("display", &EndpointProject::display, Read::Optional, Write::SkipNone),
          field("source", &EndpointProject::source, Read::Optional, Write::SkipNone),
          field("updated_ms", &EndpointProject::updated_ms, Read::Defaulted),
          field("refs", &EndpointProject::refs, Read::Defaulted, Write::SkipEmpty),
      }};
  return d;
}

const proto::json::RecordDef<CwdProject>& CwdProject::json_def() {
  static const proto::json::RecordDef<CwdProject> d{"CwdProject",
                                                    {
                                                        field("id", &CwdProject::id),
                                                        field("display", &CwdProject::display),
                                                    }};
  return d;
}

const proto::json::RecordDef<ProjectIndex>& ProjectIndex::json_def() {
  static const proto::json::RecordDef<ProjectIndex> d{
      "ProjectIndex",
      {
          field("schema", &ProjectIndex::schema),
          field("generated_ms", &ProjectIndex::generated_ms, Read::Defaulted),
          field("source_generation", &ProjectIndex::source_generation, Read::Defaulted),
          field("endpoints", &ProjectIndex::endpoints, Read::Defaulted),
          field("cwds", &ProjectIndex::cwds, Read::Defaulted, Write::SkipEmpty),
      }};
  return d;
}

}  // namespace qel::store

namespace qel::store::project_index {

namespace pj = proto::json;
using pj::field;
using pj::Read;
using pj::Write;


std::filesystem::path index_dir() { return perch::home_dir() / "index"; }
std::filesystem::path path() { return index_dir() / "project-index.json"; }

qel::Result<std::optional<ProjectIndex>, std::string> parse(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return std::unexpected(ec.message());
    return std::optional<ProjectIndex>{};
  }
  auto text = platform::fs::read_file(file);
  if (!text) return std::unexpected(text.error().text);
  auto parsed = pj::parse_value(*text);
  if (!parsed) return std::unexpected(parsed.error().text());
  const pj::JsonValue& doc = *parsed;
  auto schema_value = pj::member(doc, "schema");
  auto schema = schema_value ? pj::unsigned_of(*schema_value) : std::nullopt;
  if (!schema) return std::unexpected(std::string("no schema field"));
  if (*schema != 1) return std::unexpected("unsupported schema " + std::to_string(*schema));
  auto index = pj::from_value<ProjectIndex>(doc);
  if (!index) return std::unexpected(index.error().message);
  return std::optional<ProjectIndex>(std::move(*index));
}

std::string to_stored(const ProjectIndex& index) { return pj::to_compact_record(index); }

qel::Result<void, std::string> write(const std::filesystem::path& file, const ProjectIndex& index) {
  if (auto d = platform::fs::create_dirs(file.parent_path()); !d) return std::unexpected(d.error().text);
  if (auto w = write_file_atomic(file, to_stored(index), true); !w) return std::unexpected(w.error().text);
  return {};
}

ProjectIndex load() {
  auto r = parse(path());
  if (r && *r) return std::move(**r);
  return {};
}

}  // namespace qel::store::project_index
