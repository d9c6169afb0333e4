// The staging directory ("releases" under the state home): the staged release and its
// binaries, and the records of the last apply (applied.json, applied-state.json,
// last-outcome.json). Nothing here checks a signature; verification is update_verify's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/files/release_records.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::client::selfupdate {

using Path = std::filesystem::path;
template <class T>
using IoResult = qel::Result<T, platform::IoError>;

// releases under the state home.
Path releases_dir();

struct StagedSingle {
  wire::SignedRelease release;
};
struct StagedSet {
  wire::SignedRelease release;  // the envelope as release.json holds it
};
using StagedRelease = std::variant<StagedSingle, StagedSet>;

// Staging writers; release.json is always written last.
IoResult<void> stage_single_release(const Path& dir, const wire::SignedRelease& r, std::string_view binary);
IoResult<void> stage_update_set(const Path& dir, const wire::SignedUpdateSet& s,
                                const std::map<std::string, std::string>& binaries);
IoResult<void> write_staged_docs(const Path& dir, std::string_view bundle);
void remove_staged_docs(const Path& dir);

// Staging readers.
std::optional<StagedRelease> read_staged_release(const Path& dir);
IoResult<std::string> read_staged_artifact(const Path& dir, std::string_view platform);
IoResult<std::string> read_staged_artifact_bin(const Path& dir);
// artifacts/{key}.bin, every byte but letters, digits, '-', '.' and '_' made '_'.
Path staged_artifact_path(const Path& dir, std::string_view platform_key);
std::optional<std::string> read_staged_docs(const Path& dir);
Path staged_docs_path(const Path& dir);
std::optional<std::string> read_staged_platform(const Path& dir);
std::optional<std::string> staged_release_channel(const Path& dir);
std::optional<std::uint64_t> staged_release_version(const Path& dir);
std::optional<std::string> staged_product_version(const wire::SignedRelease& r);
std::optional<std::string> metadata_channel(const wire::SignedRelease& r);
std::optional<std::uint64_t> metadata_version(const wire::SignedRelease& r);
// The lower-case digest this node's binary of `version` must have, when that version
// is the one staged.
std::optional<std::string> staged_artifact_digest(const Path& dir, std::uint64_t version);

// Apply records.
IoResult<void> write_applied_version(const Path& dir, std::uint64_t version);
std::optional<std::uint64_t> read_applied_version(const Path& dir);
IoResult<void> write_applied_state(const Path& dir, const wire::AppliedRecord& rec);
std::optional<wire::AppliedRecord> read_applied_state(const Path& dir);
// The version that failed its trial on this node and was rolled back, when the apply
// record says so.
std::optional<std::uint64_t> quarantined_version(const Path& dir);
IoResult<void> write_last_outcome(const Path& dir, std::string_view outcome);
std::optional<std::string> read_last_outcome(const Path& dir);

}  // namespace qel::client::selfupdate
