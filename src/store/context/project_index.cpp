/*
 * Defines how the project index records map to JSON, and loads, saves and searches the index file.
 * load_from tries a quick reader first and goes over the text again on a slower road when that
 * gives nothing, so errors are worded in one place. to_stored writes the schema number that
 * load_from accepts. The lookups work on an index or load result already in memory and read no
 * file. source_generation boils a branch list down to one comparable digest.
 */
#include "store/context/project_index.hpp"

#include <algorithm>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"
#include "proto/json_codec_impl.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_helpers.hpp"
#include "store/util/util.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

// Write::SkipEmpty leaves dir out when it is empty, which pairs with Read::Defaulted: a field
// skipped on writing must not be required on reading.
const RecordDef<ProjectRefEntry>& ProjectRefEntry::json_def() {
  static const RecordDef<ProjectRefEntry> d{
      "ProjectRefEntry",
      {field("id", &ProjectRefEntry::id), field("dir", &ProjectRefEntry::dir, Read::Defaulted, Write::SkipEmpty),
       field("display", &ProjectRefEntry::display),
       field("source", &ProjectRefEntry::source, Read::OptionalDefaultNone, Write::SkipNone)}};
  return d;
}

const RecordDef<EndpointProject>& EndpointProject::json_def() {
  static const RecordDef<EndpointProject> d{
      "EndpointProject",
      {field("project_id", &EndpointProject::project_id, Read::OptionalDefaultNone, Write::SkipNone),
       field("display", &EndpointProject::display, Read::OptionalDefaultNone, Write::SkipNone),
       field("source", &EndpointProject::source, Read::OptionalDefaultNone, Write::SkipNone),
       field("updated_ms", &EndpointProject::updated_ms, Read::Defaulted),
       field("refs", &EndpointProject::refs, Read::Defaulted, Write::SkipEmpty)}};
  return d;
}

const RecordDef<CwdProject>& CwdProject::json_def() {
  static const RecordDef<CwdProject> d{"CwdProject",
                                       {field("id", &CwdProject::id), field("display", &CwdProject::display)}};
  return d;
}

const RecordDef<ProjectIndex>& ProjectIndex::json_def() {
  static const RecordDef<ProjectIndex> d{
      "ProjectIndex",
      {field("schema", &ProjectIndex::schema), field("generated_ms", &ProjectIndex::generated_ms, Read::Defaulted),
       field("source_generation", &ProjectIndex::source_generation, Read::Defaulted),
       field("endpoints", &ProjectIndex::endpoints, Read::Defaulted),
       field("cwds", &ProjectIndex::cwds, Read::Defaulted, Write::SkipEmpty)}};
  return d;
}

}  // namespace qel::store

namespace qel::store::project_index {

namespace pj = proto::json;

namespace {

ProjectIndexError invalid(std::string message) { return ProjectIndexError{ProjectIndexError::Invalid{std::move(message)}}; }

}  // namespace

std::filesystem::path index_dir() { return perch::home_dir() / "index"; }
std::filesystem::path path() { return index_dir() / "project-index.json"; }

namespace {

// Answers none on the least doubt and gives no reason, because load_from then goes over the same
// text again and finds the error.
std::optional<ProjectIndex> read_parsed(std::string_view text) {
  auto doc = pj::parse_doc(text);
  if (!doc.root || doc.syntax || doc.root->kind != pj::Kind::Object) return std::nullopt;
  const pj::Node* schema = nullptr;
  for (const auto& m : doc.root->members)
    if (m.key == "schema") schema = m.value.get();
  // Schema 2, a negative number or the string 1 all end here and go to the slower road.
  if (!schema || schema->kind != pj::Kind::Number || schema->number_kind != pj::NumberKind::PosInt || schema->u != 1)
    return std::nullopt;
  auto index = pj::from_node<ProjectIndex>(*doc.root);
  if (!index) return std::nullopt;
  return std::move(*index);
}

}  // namespace

LoadResult load_from(const std::filesystem::path& file) {
  auto text = platform::fs::read_file(file);
  if (!text) {
    // A missing file is told apart by the default error value; other read failures become Invalid
    // with their text.
    if (text.error().is(platform::IoKind::NotFound)) return std::unexpected(ProjectIndexError{});
    return std::unexpected(invalid(text.error().text));
  }
  // The usual index is read straight from its parsed text; anything else (a fault, a
  // repeated key, another schema) takes the free-value road, which words its errors.
  if (auto fast = read_parsed(*text)) return std::move(*fast);
  auto doc = pj::parse_value(*text);
  if (!doc) return std::unexpected(invalid(doc.error().text()));
  auto schema_value = pj::member(*doc, "schema");
  auto schema = schema_value ? pj::unsigned_of(*schema_value) : std::nullopt;
  // The schema is judged before the fields are read, so a file of schema 2 is reported as
  // UnsupportedSchema with 2, not as a fault in some field. A schema that is no unsigned number
  // gets the same message as a missing one.
  if (!schema) return std::unexpected(invalid("no schema field"));
  if (*schema != 1) return std::unexpected(ProjectIndexError{ProjectIndexError::UnsupportedSchema{*schema}});
  auto index = pj::from_value<ProjectIndex>(*doc);
  if (!index) return std::unexpected(invalid(index.error().text()));
  return std::move(*index);
}

LoadResult load() { return load_from(path()); }

std::string to_stored(const ProjectIndex& index) {
  ProjectIndex out = index;
  out.schema = 1;
  return pj::to_compact_record(out);
}

qel::Result<void, platform::IoError> save(const std::filesystem::path& file, const ProjectIndex& index) {
  QEL_TRY_VOID(platform::fs::create_dirs(file.parent_path()));
  return save_state(file, to_stored(index), false);
}

std::optional<CwdProject> lookup_cwd(const ProjectIndex& index, const std::filesystem::path& dir) {
  // An exact lookup on the forward-slash spelling: a directory inside an indexed one is not found
  // through its parent.
  auto it = index.cwds.find(forward_slashes(dir));
  if (it == index.cwds.end()) return std::nullopt;
  return it->second;
}

// Takes the load result itself, so a failed load and an unknown id both come out as none.
std::optional<EndpointProject> endpoint_entry(const LoadResult& loaded, std::string_view id) {
  if (!loaded) return std::nullopt;
  auto it = loaded->endpoints.find(std::string(id));
  if (it == loaded->endpoints.end()) return std::nullopt;
  return it->second;
}

std::string source_generation(const std::vector<std::pair<std::string, std::string>>& branches) {
  std::vector<std::string> lines;
  for (const auto& [name, commit] : branches)
    if (name.size() >= 2 && name.starts_with("p-")) lines.push_back(name + ":" + commit);
  // Sorting makes the digest independent of branch order. Branches main at 9, p-b at 2 and p-a at
  // 1 are hashed as p-a:1 and p-b:2, each ending in a line feed. With no p- branch the empty input
  // is hashed, still giving 64 digits.
  std::sort(lines.begin(), lines.end());
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  const auto digest = crypto::sha256(input);
  return crypto::hex::lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace qel::store::project_index

namespace qel::store::projindex {
// Filters and joins pairs as source_generation does, but keeps their order and repeats and hashes
// nothing: p-b with 2, x with 3 and p-a with 1 give p-b:2, p-a:1.
std::vector<std::string> project_pair_lines(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (const auto& [key, value] : pairs)
    if (key.starts_with("p-")) out.push_back(key + ":" + value);
  return out;
}
}  // namespace qel::store::projindex
