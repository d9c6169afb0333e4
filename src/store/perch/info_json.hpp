// An endpoint's info.json: the record (its stored form is compact JSON in field
// order, nones and an empty read_env left out), how it is read without a lock, how it
// is changed field by field under .info.lock, and the liveness rules built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/fs/flock.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/trust/home_subnet.hpp"
#include "store/context/psyche_records.hpp"
#include "store/util/store_enums.hpp"
#include "store/trust/subnet_records.hpp"
#include "store/trust/visibility.hpp"

namespace qel::store {

// A process id as a number, or a text carried unchanged. Only the number form takes
// part in liveness checks and pid comparisons.
struct PidValue {
  std::variant<std::uint32_t, std::string> value = std::uint32_t{0};

  PidValue() = default;
  PidValue(std::uint32_t pid) : value(pid) {}
  PidValue(std::string text) : value(std::move(text)) {}
  const std::uint32_t* number() const { return std::get_if<std::uint32_t>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  bool operator==(const PidValue&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  bool controlled = false;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<PsycheRoleAbsent> psyche_role_absent;
  std::optional<std::string> host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;
  std::optional<std::string> translation_fault;
  std::map<std::string, std::string> read_env;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  std::optional<std::uint64_t> pid_started_at;
  std::optional<PidRole> pid_role;

  // pid in the number form, controlled false, read_env empty, every optional none.
  static InfoJson make(std::string id, std::string started, std::uint32_t pid,
                       std::string session_id, std::string state);

  bool operator==(const InfoJson&) const = default;
  static const proto::json::RecordDef<InfoJson>& json_def();
};

}  // namespace qel::store

namespace qel::store::info_json {

using Path = std::filesystem::path;
using platform::IoError;
template <class T>
using IoResult = qel::Result<T, IoError>;

inline constexpr std::string_view kAbsentOrUnreadable = "info.json absent or unreadable";

// ---- the stored form ----
std::string to_stored(const InfoJson& rec);
qel::Result<InfoJson, proto::json::Error> parse(std::string_view text);

// ---- reading, no lock ----
std::optional<InfoJson> read(const Path& dir);

struct ValueRead {
  enum class Kind : std::uint8_t { Value, Absent, Unreadable } kind = Kind::Absent;
  proto::json::JsonValue value;  // set for Value
};
ValueRead read_value(const Path& dir);
std::optional<std::string> read_status(const Path& dir);
std::optional<std::uint32_t> read_pid(const Path& dir);
// The process a record names, read as read_pid reads the pid: the pid and its recorded
// `pid_started_at` (a non-negative integer; none otherwise).
struct RecordedProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> started_at;
};
std::optional<RecordedProcess> read_process(const Path& dir);
bool is_live(const Path& dir);
bool is_unbound(const Path& dir);
// `dir` by device and inode ("<dev>:<ino>"); none when it cannot be looked at.
std::optional<std::string> dir_mark(const Path& dir);
// The perch at `dir` goes live here: its `.live-in` file names the directory by
// dir_mark. A copy of the home is a new directory, so a record that was live in the
// one it was copied from is not live in the copy, whatever its status or process.
void mark_live_in(const Path& dir);
// Whether the perch at `dir` was marked live in another directory (it was copied).
bool live_elsewhere(const Path& dir);
// One read for a listing: the record, and what is_live and is_unbound say of the same text.
struct ListedRecord {
  InfoJson record;
  bool live = false;
  bool unbound = false;
};
std::optional<ListedRecord> read_listed(const Path& dir);
// The perch of `name` under `base` (no explicit parent): "online" or "unbound" is
// live, another status is not; with no status, whether `pid` runs: as the process the
// record names (process_live) when the record's pid is `pid`, else whether it can be
// opened.
bool is_live_in(const Path& base, std::string_view name, std::uint32_t pid);
// Whether the process `pid` that another record (a registry row) names for the perch of
// `name` under `base` runs: as the process the perch's record names (process_live) when
// that record's pid is `pid`, else whether it can be opened.
bool registered_process_live(const Path& base, std::string_view name, std::uint32_t pid);

// ---- the recorded process ----
// Whether the process in the record's `pid` (the number form) is still the one recorded
// there: proc::recorded_process_runs with the record's `pid_started_at`. Reads only.
bool runs_as_recorded(const InfoJson& rec);
// Gives the record the identity of the process in its `pid`, for whoever records one:
// `pid_started_at` = that process's creation time (none when it cannot be read).
void record_identity(InfoJson& rec);
// What the liveness roads ask of the process `pid` that the record in `dir` names with
// the creation time `started_at`: proc::recorded_process_runs. A record without one,
// written before the identity was, or with the wall-clock one of an older build, is
// judged by the pid alone this once: under its lock, and only while it still names `pid`
// with that same `started_at`, it is then given the creation time of the process judged,
// or kNoProcess when none ran, so that every later judgement compares it. Takes the record's lock: never called while it is held.
bool process_live(const Path& dir, std::uint32_t pid, std::optional<std::uint64_t> started_at);
// The `pid_started_at` of a record whose process had already ended when it was first
// judged: no process has this creation time.
inline constexpr std::uint64_t kNoProcess = 0;

// ---- locking and writing ----
IoResult<platform::FileLock> lock(const Path& dir);
// Durable atomic write of the stored form; takes no lock.
IoResult<void> write(const Path& dir, const InfoJson& rec);
IoResult<void> write_locked(const Path& dir, const InfoJson& rec);

// ---- field operations: lock, read, change, write, release ----
IoResult<void> set_status(const Path& dir, std::string_view status);
IoResult<void> set_driven_by(const Path& dir, std::optional<std::string> driven_by);
IoResult<void> set_resources(const Path& dir, std::optional<std::string> resources);
IoResult<void> set_controlled(const Path& dir, bool controlled);
IoResult<void> set_host_error(const Path& dir, std::optional<std::string> error);
IoResult<void> set_rest_state(const Path& dir, std::string_view rest_state,
                              std::optional<std::uint64_t> dormant_since_ms);
IoResult<void> touch_last_active(const Path& dir, std::uint64_t at_ms);
IoResult<void> set_controllable(const Path& dir, std::optional<bool> controllable);
IoResult<void> set_viewer_count(const Path& dir, std::uint32_t count);
IoResult<void> set_input_backpressure(const Path& dir, bool on);
IoResult<void> set_translation_fault(const Path& dir, std::optional<std::string> fault);
IoResult<bool> fill_home_subnet(const Path& dir, std::string_view subnet);
IoResult<bool> mark_suspended(const Path& dir, std::optional<std::string_view> session_id);
// mark_suspended for `session_id`, unless `held`, asked under the record's lock once the
// session matches, says a launch or resume holds the endpoint. A holder takes the same
// lock to claim it, so a launch that began after the caller looked is still seen.
enum class GuardedSuspend : std::uint8_t { Suspended, SessionMoved, Held };
IoResult<GuardedSuspend> mark_suspended_unless_held(const Path& dir, std::string_view session_id,
                                                     const std::function<bool()>& held);
IoResult<bool> mark_suspended_if_pid(const Path& dir, std::string_view session_id, std::uint32_t pid);
IoResult<bool> mark_offline_if_session(const Path& dir, std::string_view session_id);
IoResult<std::optional<std::string>> unbind_if_offline(const Path& dir);
IoResult<void> set_psyche_host_error(const Path& dir, std::optional<std::string> reason,
                                     const std::map<std::string, std::string>& slots);
IoResult<void> set_psyche_role_absent(const Path& dir, std::optional<std::string> role);

// ---- making records ----
// Creates a live agent's record when none is there (then sets "unbound" in a second
// locked write) and gives the id its sync_subnets entry. True when it created it.
IoResult<bool> ensure_live_agent(const Path& dir, std::string_view id, std::string_view adapter,
                                 std::string_view home_subnet, std::optional<std::string> cwd,
                                 VisibilityStore& visibility);

// Fills a new record from the endpoint's previous one. True when a home subnet was
// newly picked and recorded; the pick's refusal only when there is no previous record.
qel::Result<bool, HomeSubnetError> carry_over(InfoJson& rec, const std::optional<InfoJson>& previous,
                                                std::span<const SubnetRecord> known_subnets,
                                                VisibilityStore& visibility,
                                                const std::optional<std::string>& requested_subnet,
                                                const std::optional<std::string>& requested_adapter);

// With exactly one known subnet, gives it to every top-level perch under `dir` that
// has none; returns the names it changed. The caller saves `visibility`.
std::vector<std::string> backfill_home_subnet(const Path& dir, std::span<const SubnetRecord> known_subnets,
                                              VisibilityStore& visibility);

}  // namespace qel::store::info_json

namespace qel::store::perch {

// The home subnet recorded by the parent of a worker or psyche name, read from the
// parent's perch under `dir`; none for a plain name or an empty/absent subnet.
std::optional<std::string> parent_home_subnet(std::string_view name, const std::filesystem::path& dir);
// The home subnet the endpoint's info.json names; for a linked shell without one, its
// owner's. Unreadable records count as absent; never fails.
std::optional<std::string> home_subnet_of(std::string_view endpoint);
// The explicit subnet when given (even empty), else parent_home_subnet.
std::optional<std::string> home_subnet_or_parents(std::string_view name,
                                                  const std::optional<std::string>& explicit_subnet,
                                                  const std::filesystem::path& dir);

}  // namespace qel::store::perch
