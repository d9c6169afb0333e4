// The state home, the fixed paths in it, endpoint directories (perches), their
// markers and listings, and the checked location of an adapter's web root.
//
// The path helpers only compute paths: they read the environment at every call,
// never cache and never touch the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::perch {

using Path = std::filesystem::path;
using IoError = platform::IoError;

// ---- state home ----

// QEL_HOME when set, valid UTF-8 and not empty; else $LOCALAPPDATA/qel-core; else
// $XDG_DATA_HOME/qel-core; else $HOME/.local/share/qel-core (HOME may be empty).
// The error is the internal-failure text for when none of them is usable.
qel::Result<Path, std::string> try_home_dir();
// The same for any environment (another process's): `env` gives a variable's value, or
// none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
qel::Result<Path, std::string> home_in_environment(const EnvLookup& env);
// try_home_dir, stopping the process (exit 101) when there is no state home.
Path home_dir();
// Why the state home cannot hold the node's state (it, or a part of its path, is
// something other than a directory), with what to do; none when it is a directory or
// does not exist yet. Looks at the disk, unlike the path helpers.
std::optional<std::string> home_fault();

// ---- fixed paths ----
Path identity_dir();
// True when the state home had no identity directory yet when this process first
// named a path inside it: whatever is in it now, this process made.
bool identity_dir_created_here();
// True when the state home held nothing yet (no entry but daemon.json and registered
// adapters) when this process first named it: there was no node state to lose.
bool home_held_nothing();
Path trust_dir();
Path vunery_dir();
Path tracked_dir();
Path adapters_dir();
Path epoch_path();
Path notifs_db_path();
Path roster_path();
Path subnet_store_path();
Path node_key_path();
Path visibility_path();
Path attachment_path();
Path psyche_ops_path();
Path rotation_pending_path();
Path seals_path();
Path engine_room_path();
Path enrollments_path();
Path seal_ceremony_gate_path();
Path engine_room_gate_path();
Path engine_room_cwd_dir();
Path serve_snapshots_dir();
Path serve_registry_path();
Path serve_snapshots_dir_in(const Path& base);
Path serve_registry_path_in(const Path& base);
Path services_dir_for(std::string_view name);
Path services_dir_in(const Path& base, std::string_view name);
Path session_dir(std::string_view session_key);

// ---- endpoint directories ----
enum class NestKind : std::uint8_t { None, Psyche, Worker };

// Byte position of the last "-w" in the name.
std::optional<std::size_t> worker_suffix_pos(std::string_view name);
// A worker name: the last "-w" is not at 0 and is followed by one or more ASCII digits.
bool is_worker_name(std::string_view name);
// A psyche name: longer than 7 bytes and ending in "-psyche".
bool is_psyche_name(std::string_view name);
// The parent a nested name lives under, for the given kind.
std::optional<std::string> nesting_parent(std::string_view name, NestKind kind);

// base/name for a plain name; base/parent/nested/name for a worker or psyche name,
// with the given parent used verbatim or else the derived one. One level only.
Path endpoint_dir_in(const Path& base, std::string_view name,
                     std::optional<std::string_view> parent = std::nullopt);
Path endpoint_dir(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
Path info_json_path(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
Path spool_db_path(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
Path idle_marker_path(std::string_view name,
                      std::optional<std::string_view> parent = std::nullopt);
Path ready_marker_path(std::string_view name,
                       std::optional<std::string_view> parent = std::nullopt);
Path ready_marker_in(const Path& dir);
Path echo_edge_path(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
Path more_done_path(std::string_view name, std::optional<std::string_view> parent = std::nullopt);
// base/owner/shells/shell; the owner is never nested (callers pass home/vunery).
Path shell_dir(const Path& base, std::string_view owner, std::string_view shell);

// Byte-wise: ASCII letters, digits, "-" and "_" stay, every other byte becomes %XX
// (upper-case hex); a result that is a Windows device name has its first byte escaped.
std::string safe_segment(std::string_view text);
// "/", ":" and "\" become "_".
std::string session_key(std::string_view text);

// ---- markers (each takes a perch directory) ----
struct Activity {
  bool idle = false;
  std::optional<std::uint64_t> since;
  bool operator==(const Activity&) const = default;
};

bool is_idle(const Path& dir);
std::string activity_label(const Path& dir);
void write_activity(const Path& dir, bool idle, std::uint64_t at_ms);
Activity read_activity(const Path& dir);
void set_boundary_echo(const Path& dir, std::string_view text);
std::optional<std::string> take_boundary_echo(const Path& dir);
std::optional<std::string> take_boundary_echo_for(std::string_view name,
                                                  std::optional<std::string_view> parent);

// ---- listings (sorted byte-wise) ----
// A perch is a real directory (not a link) holding a regular file info.json.
std::optional<std::vector<std::string>> try_list_endpoint_names(const Path& dir);
std::vector<std::string> list_endpoint_names(const Path& dir);
// Every perch under dir, each followed by the perches of its nested directory.
std::vector<Path> list_all_perch_dirs(const Path& dir);
// Entries of base/parent/nested: (path, custody only) for perches, and for
// directories that hold only psyche-custody.json.
std::vector<std::pair<Path, bool>> list_nested_perches(const Path& base, std::string_view parent);

// ---- adapter web roots ----
// Not empty, not "." or "..", no control or white-space character, no "/", ":", "\".
bool is_safe_adapter_name(std::string_view name);
qel::Result<Path, IoError> adapter_web_root(const Path& home, std::string_view adapter);
qel::Result<Path, IoError> check_not_redirected(const Path& path, const Path& expected);
qel::Result<Path, IoError> resolve_adapter_web_root(const Path& home, std::string_view adapter);
qel::Result<Path, IoError> ensure_adapter_web_root(const Path& adapters_dir,
                                                     std::string_view adapter);

// Removes the seat's empowerments.json; a missing file is success.
qel::Result<void, platform::IoError> remove_session_empowerments(std::string_view session_key);

}  // namespace qel::store::perch

namespace qel::store {
// The state home under its second name.
inline std::filesystem::path home_dir() { return perch::home_dir(); }
}  // namespace qel::store
