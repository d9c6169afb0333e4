// Records that travel with an update set's metadata: where the set was built
// (`UpdateSetProvenance`) and its documentation asset (`UpdateDocsMetadata`); and the
// field positions of keys in the update, attach, serve, shell-link and apply-state
// records that readers of those streams look up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire {

// Every field may be absent or null; an empty object is a provenance with nothing
// known.
struct UpdateSetProvenance {
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::optional<std::string> build_host;
  std::optional<std::uint64_t> build_timestamp_ms;
  static const proto::json::RecordDef<UpdateSetProvenance>& json_def();
  // Null gives none.
  static qel::Result<std::optional<UpdateSetProvenance>, proto::json::Error> read_optional(std::string_view text);
  bool operator==(const UpdateSetProvenance&) const = default;
};

struct UpdateDocsMetadata {
  std::string asset_name;
  std::string sha256;
  static const proto::json::RecordDef<UpdateDocsMetadata>& json_def();
  // Null gives none.
  static qel::Result<std::optional<UpdateDocsMetadata>, proto::json::Error> read_optional(std::string_view text);
  bool operator==(const UpdateDocsMetadata&) const = default;
};

std::string write_provenance(const UpdateSetProvenance& p);
std::string write_docs_metadata(const UpdateDocsMetadata& d);

// The position of a key among the fields of one record, in declaration order; none
// for a key the record does not declare.
namespace key_position {
std::optional<std::size_t> upd_status(std::string_view key);
std::optional<std::size_t> upd_query(std::string_view key);
std::optional<std::size_t> upd_offer(std::string_view key);
std::optional<std::size_t> upd_fetch_artifact(std::string_view key);
std::optional<std::size_t> seal_ceremony_code(std::string_view key);
std::optional<std::size_t> serve_lan_up(std::string_view key);
std::optional<std::size_t> shell_link_request(std::string_view key);
std::optional<std::size_t> applied_pending(std::string_view key);
std::optional<std::size_t> rolled_back(std::string_view key);
}  // namespace key_position

}  // namespace qel::wire
