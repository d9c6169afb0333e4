// Who holds an endpoint: psyche-custody.json in a psyche's perch names the agent
// session with custody of it; resume-custody.json (and its older plain form
// resume.pid) names the process holding the endpoint's resume, with that process's
// creation time so that a reused pid is not taken for the holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/flock.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}

namespace qel::store {

struct PsycheCustody {
  std::string session_id;
  static const proto::json::RecordDef<PsycheCustody>& json_def();
  bool operator==(const PsycheCustody&) const = default;
};

struct ResumeCustody {
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;  // 100-ns units since 1601-01-01
  bool deferred_unproven = false;
  static const proto::json::RecordDef<ResumeCustody>& json_def();
  bool operator==(const ResumeCustody&) const = default;
};

qel::Result<PsycheCustody, proto::json::Error> parse_psyche_custody(std::string_view text);
qel::Result<ResumeCustody, proto::json::Error> parse_resume_custody(std::string_view text);
std::string to_stored(const PsycheCustody& r);  // compact
std::string to_stored(const ResumeCustody& r);  // compact

}  // namespace qel::store

namespace qel::store::custody {

using Path = std::filesystem::path;
using IoError = platform::IoError;

// The trimmed session id; none when missing, unreadable, unparsable or blank.
std::optional<std::string> read_psyche_custody(const Path& perch);
qel::Result<void, IoError> write_psyche_custody(const Path& perch, std::string_view session_id);
// A fresh random version-4 UUID, lower-case and hyphenated.
std::string fresh_session_id();
qel::Result<void, IoError> remove_psyche_custody(const Path& perch);
// The psyche perch one level inside some base/<perch>/nested whose holder is exactly
// this session.
std::optional<std::string> find_psyche_by_session(const Path& base, std::string_view session_id);

enum class CustodyState : std::uint8_t { None = 0, Held = 1, Released = 2, Deferred = 3 };

qel::Result<void, IoError> write_resume_custody(const Path& perch, const ResumeCustody& rec);
// The resume custody record as it stands, its holder unchecked and nothing deleted;
// none when it is missing, unreadable or unparsable.
std::optional<ResumeCustody> read_resume_custody(const Path& perch);
// Checks the holder: a gone or reused pid, or an unusable record, releases custody; a
// holder that cannot be proven alive is given one deferral before it is released.
std::pair<CustodyState, std::uint32_t> resume_custody_state(const Path& perch);
// Held for Held and Deferred.
std::pair<bool, std::uint32_t> check_resume_custody(const Path& perch);
// Records pid with its creation time; a process whose time cannot be read releases
// custody instead, and that is success.
qel::Result<void, IoError> claim_resume_custody(const Path& perch, std::uint32_t pid);
// Deletes resume.pid (any error ignored), then resume-custody.json; a missing file is
// success, any other deletion error is returned.
qel::Result<void, IoError> release_resume_custody(const Path& perch);

// An endpoint whose session was ended on request (stop, shutdown) stays stopped: its
// perch holds the mark `stopped` until a session of it is bound again, and the
// brain brings back no session of a marked endpoint by itself, woken or not.
qel::Result<void, IoError> mark_stopped(const Path& perch);
bool is_stopped(const Path& perch);
qel::Result<void, IoError> lift_stopped(const Path& perch);

// A stop holds its endpoint's stop lock from before its teardown to after its
// stamp-down, and a launch holds it while it brings a session up, so a stop stamps
// down only what it ended. The lock goes with its holder, killed or not. Waits at
// most `bound`: WouldBlock when it stays held.
qel::Result<platform::FileLock, IoError> wait_stop_lock(const Path& perch, std::chrono::milliseconds bound);

}  // namespace qel::store::custody
