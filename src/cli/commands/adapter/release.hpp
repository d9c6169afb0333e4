// Adapters from GitHub: the clone of `add --github`, the release asset download of
// `add --release` and of release updates, the unpacking of release archives with
// their platform trees, and the update of one gh_release adapter.
//
// The code-hosting service is reached at QEL_GITHUB_ORIGIN (web: clones and release
// downloads, default https://github.com) and QEL_GITHUB_API_ORIGIN (the REST API,
// default https://api.github.com), so a node can use a mirror.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/registry/registry.hpp"

namespace qel::cli::adapter {

using Path = std::filesystem::path;

// The release platform tree this build takes from an archive.
inline constexpr std::string_view own_platform = "x86_64-unknown-linux-gnu";

std::string github_web_origin();
std::string github_api_origin();

// owner/name, each of letters, digits, '.', '_' and '-', neither "." nor "..":
// the text names a directory under the adapters root and goes into addresses.
bool valid_repo(std::string_view repo);
// A release asset name: one plain file name.
bool valid_asset(std::string_view asset);

// `https` no, `gh` yes, `auto` when "gh auth status" exits 0 within 10 s.
bool transport_uses_gh(runtime::manifest::Transport t);

// The bytes of one asset of one release (latest when no tag), with gh or over HTTPS.
qel::Result<std::string, std::string> download_release_asset(std::string_view repo,
                                                               const std::optional<std::string>& tag,
                                                               std::string_view asset, bool use_gh, const Path& dir);
// Why an asset did not come over HTTPS; `absent` when the release has no such file (HTTP 404).
struct AssetError {
  std::string text;
  bool absent = false;
};
qel::Result<std::string, AssetError> download_release_asset_https(std::string_view repo,
                                                                  const std::optional<std::string>& tag,
                                                                  std::string_view asset);

// Fetches `<asset>.sig` of the same release and checks it over the archive's bytes
// with the Ed25519 key given in hex; the failure's text otherwise.
qel::Result<void, std::string> check_release_signature(std::string_view key_hex, std::string_view archive,
                                                       std::string_view repo, const std::optional<std::string>& tag,
                                                       std::string_view asset, bool use_gh, const Path& dir);

// _github/<owner-repo> with the release extracted into it (its signature checked when
// its manifest names a signing key); none after its own line.
std::optional<Path> fetch_adapter_release(const Path& root, std::string_view repo,
                                          const std::optional<std::string>& tag, std::string_view asset,
                                          runtime::manifest::Transport transport);

struct StageError {
  enum class Kind : std::uint8_t { NoArtifactForPlatform, Tar, Io } kind = Kind::Io;
  std::string detail;
  std::string display() const;
};

// Unpacks `archive` aside and moves this platform's payload into `dest`. An archive
// whose entries would land outside the unpack directory (links out of it, device
// files) is refused before anything moves.
qel::Result<void, StageError> stage_release_archive(const Path& archive, const Path& dest);
qel::Result<void, std::string> stage_crc_swap(const Path& archive, const Path& dest);
qel::Result<void, std::string> stage_via_daemon(const Path& archive, const Path& dest, std::string_view adapter);

// Path with its last extension replaced (or one added): foo.bar -> foo.<ext>.
Path with_extension(const Path& p, std::string_view ext);

// The [update.post] command and [update].message notice. True when it did not fail.
bool run_post_update_step(const runtime::manifest::Manifest& m, std::string_view name, bool applied,
                          std::string_view previous_version, std::string_view version, const Path& adapter_dir);

bool adapter_has_live_endpoint(std::string_view name);
// Asks the daemon to take the adapters' web roots up; a failure is a notice. With
// `added` (an adapter just registered) whose web root holds nothing, no daemon to ask
// is no notice: the daemon takes the web roots up when it starts, and nothing waits.
void reconcile_adapter_serving(std::optional<std::string_view> added = std::nullopt);

struct UpdateOutcome {
  enum class Kind : std::uint8_t { Updated, UpToDate, Skipped, Refused, Failed } kind = Kind::Failed;
  std::string from;     // Updated
  std::string to;       // Updated; the version for UpToDate
  std::string reason;   // Refused
};

UpdateOutcome update_release_adapter(const Path& root, const runtime::registry::LoadedAdapter& a,
                                     std::string_view core_version);

// Dotted numeric comparison: <0, 0, >0.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace qel::cli::adapter
