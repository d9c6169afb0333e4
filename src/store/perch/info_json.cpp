/*
 * Reads, judges and rewrites the info.json of a perch. Readers take no lock and retry; the field
 * setters go through update, which holds .info.lock across read, change and write so that they do
 * not undo each other's changes. Liveness goes by a string status first, then by the recorded pid
 * and its creation time, and a record with neither counts as live; is_live and read_listed also
 * reject a directory whose .live-in mark names another one. Judging a process may write its
 * missing identity back into the record. Every record write here ends in write, which also keeps
 * the caller index in step.
 */
#include "store/perch/info_json.hpp"
#include "store/perch/shell_records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/result.hpp"
#include "proto/json_build.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/caller_index.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

// The pid is untagged: a u32 first, then a string.
namespace qel::proto::json {
template <>
struct Codec<store::PidValue> {
  static constexpr std::string_view expected = "untagged enum PidValue";
  static Result<store::PidValue> read(const Node& n) {
    // A value cut short by a syntax fault gives way to that fault.
    if (!n.complete) return std::unexpected(cut(n));
    // 4294967295 is the largest number taken as a pid; 4294967296 or -1 falls through and, not
    // being a string either, ends in the no-match error.
    if (n.kind == Kind::Number && n.number_kind == NumberKind::PosInt &&
        n.u <= std::numeric_limits<std::uint32_t>::max())
      return store::PidValue(static_cast<std::uint32_t>(n.u));
    if (n.kind == Kind::String) return store::PidValue(n.text);
    return std::unexpected(no_untagged_match(n.end, "PidValue"));
  }
  static ordered_json write(const store::PidValue& v) {
    // number() gives null for the string form, and then text() is the one that holds the value.
    if (auto p = v.number()) return *p;
    return *v.text();
  }
};
}  // namespace qel::proto::json

namespace qel::store {

const proto::json::RecordDef<InfoJson>& InfoJson::json_def() {
  using namespace proto::json;
  using I = InfoJson;
  // Fields with this pair may be missing when read, and are left out when unset, so a record grows
  // by the fields in use and not by a row of nulls.
  constexpr auto Opt = Read::OptionalDefaultNone;
  constexpr auto Skip = Write::SkipNone;
  static const RecordDef<InfoJson> d{
      "InfoJson",
      {
          field("id", &I::id),
          field("started", &I::started),
          field("pid", &I::pid),
          field("session_id", &I::session_id),
          field("state", &I::state),
          // These four must be present in the array form.
          field("parent_pid", &I::parent_pid, Read::Optional, Skip),
          field("cwd", &I::cwd, Read::Optional, Skip),
          field("status", &I::status, Read::Optional, Skip),
          field("last_active_ms", &I::last_active_ms, Read::Optional, Skip),
          field("driven_by", &I::driven_by, Opt, Skip),
          field("controlled", &I::controlled, Read::Defaulted, Write::Always),
          field("viewer_count", &I::viewer_count, Opt, Skip),
          field("rest_state", &I::rest_state, Opt, Skip),
          field("dormant_since_ms", &I::dormant_since_ms, Opt, Skip),
          field("auto_suspend_after_ms", &I::auto_suspend_after_ms, Opt, Skip),
          field("resources", &I::resources, Opt, Skip),
          field("home_subnet", &I::home_subnet, Opt, Skip),
          field("adapter", &I::adapter, Opt, Skip),
          field("psyche_host_error", &I::psyche_host_error, Opt, Skip),
          field("psyche_role_absent", &I::psyche_role_absent, Opt, Skip),
          field("host_error", &I::host_error, Opt, Skip),
          field("controllable", &I::controllable, Opt, Skip),
          field("input_backpressure", &I::input_backpressure, Opt, Skip),
          field("translation_fault", &I::translation_fault, Opt, Skip),
          field("read_env", &I::read_env, Read::Defaulted, Write::SkipEmpty),
          field("agent_id", &I::agent_id, Opt, Skip),
          field("agent_type", &I::agent_type, Opt, Skip),
          field("pid_started_at", &I::pid_started_at, Opt, Skip),
          field("pid_role", &I::pid_role, Opt, Skip),
      }};
  return d;
}

// pid_started_at stays unset here. A caller that knows the process is running follows with
// record_identity; otherwise the first liveness check by pid tries to supply it.
InfoJson InfoJson::make(std::string id, std::string started, std::uint32_t pid, std::string session_id,
                        std::string state) {
  InfoJson r;
  r.id = std::move(id);
  r.started = std::move(started);
  r.pid = PidValue(pid);
  r.session_id = std::move(session_id);
  r.state = std::move(state);
  return r;
}

}  // namespace qel::store

namespace qel::store::info_json {

namespace pfs = platform::fs;
using platform::IoKind;

namespace {

// The tries follow each other without a pause, so they bridge a brief disturbance and not a
// lasting fault.
constexpr int kReadAttempts = 5;

Path info_path(const Path& dir) { return dir / "info.json"; }

IoError absent_error() { return platform::io_error(IoKind::NotFound, std::string(kAbsentOrUnreadable)); }

// A non-negative JSON integer's low 32 bits.
std::optional<std::uint32_t> low_pid(const proto::json::JsonValue& obj) {
  auto pid = proto::json::member(obj, "pid");
  if (!pid) return std::nullopt;
  // The cast wraps: 4294967297 gives 1, although the typed record accepts no pid above 32 bits.
  if (auto u = proto::json::unsigned_of(*pid)) return static_cast<std::uint32_t>(*u);
  if (auto i = proto::json::signed_of(*pid); i && *i >= 0) return static_cast<std::uint32_t>(*i);
  return std::nullopt;
}

// The recorded creation time: a non-negative integer `pid_started_at`.
std::optional<std::uint64_t> started_at_of(const proto::json::JsonValue& obj) {
  auto t = proto::json::member(obj, "pid_started_at");
  if (!t) return std::nullopt;
  return proto::json::unsigned_of(*t);
}

// A status that is present but not a string gives none, as if missing, so liveness then turns to
// the pid.
std::optional<std::string> string_status(const proto::json::JsonValue& obj) {
  auto status = proto::json::member(obj, "status");
  if (!status) return std::nullopt;
  return proto::json::string_of(*status);
}

// Lock, read, change, write (whatever the change did), release.
template <class R, class F>
IoResult<R> update(const Path& dir, F&& change) {
  // `held` must live to the end of the function: its destruction releases the lock, and that has
  // to come after the write.
  auto held = lock(dir);
  if (!held) return std::unexpected(held.error());
  // The read has to follow the lock. A record read earlier could lack another setter's change, and
  // writing it back would undo that change. With no readable record the result is NotFound and
  // nothing is created.
  auto rec = read(dir);
  if (!rec) return std::unexpected(absent_error());
  R result = change(*rec);
  // A change that declined still reaches this write, so a caller expecting false can get a write
  // error instead.
  if (auto w = write(dir, *rec); !w) return std::unexpected(w.error());
  return result;
}

// Stands in for void, because update stores the result of the change in a variable.
struct Unit {};

template <class F>
IoResult<void> update_void(const Path& dir, F&& change) {
  auto r = update<Unit>(dir, [&](InfoJson& rec) {
    change(rec);
    return Unit{};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns true so that a guarded change can end with it as its own result. The dormant time is
// cleared because the rest state is now suspended.
bool suspend(InfoJson& rec) {
  rec.status = "offline";
  rec.rest_state = "suspended";
  rec.dormant_since_ms.reset();
  return true;
}

}  // namespace

// ---- the stored form ----

std::string to_stored(const InfoJson& rec) { return proto::store_json::to_compact(rec); }

qel::Result<InfoJson, proto::json::Error> parse(std::string_view text) {
  return proto::store_json::parse_record<InfoJson>(text);
}

// ---- reading ----

std::optional<InfoJson> read(const Path& dir) {
  const Path p = info_path(dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = store::read_state(p);
    if (!text && pfs::is_too_large(text.error())) break;  // no retry makes it smaller
    if (!text || !pfs::is_utf8(*text)) continue;
    // A failed parse uses up a try like a failed read, so the caller cannot tell a missing record
    // from a broken one; read_value keeps them apart.
    if (auto rec = parse(*text)) return std::move(*rec);
  }
  return std::nullopt;
}

ValueRead read_value(const Path& dir) {
  const Path p = info_path(dir);
  bool parse_failed = false;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = store::read_state(p);
    if (!text) {
      // A missing file is a final answer and is not retried; other read errors are, unless the
      // file is too large.
      if (text.error().kind == IoKind::NotFound) return {ValueRead::Kind::Absent, {}};
      if (pfs::is_too_large(text.error())) return {ValueRead::Kind::Unreadable, {}};
      continue;
    }
    if (!pfs::is_utf8(*text)) continue;
    auto v = proto::json::parse_value(*text);
    if (v) return {ValueRead::Kind::Value, std::move(*v)};
    parse_failed = true;
  }
  // One failed parse among the tries is enough for Unreadable. If the tries met just read errors
  // or text that is not UTF-8, the answer is Absent, which is_live takes as live.
  return {parse_failed ? ValueRead::Kind::Unreadable : ValueRead::Kind::Absent, {}};
}

std::optional<std::string> read_status(const Path& dir) {
  auto v = read_value(dir);
  if (v.kind != ValueRead::Kind::Value) return std::nullopt;
  return string_status(v.value);
}

std::optional<RecordedProcess> read_process(const Path& dir) {
  const Path p = info_path(dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = store::read_state(p);
    if (!text && pfs::is_too_large(text.error())) break;
    if (!text || !pfs::is_utf8(*text)) continue;
    auto v = proto::json::parse_value(*text);
    if (!v) continue;
    auto pid = low_pid(*v);
    // The document parsed, so a pid that is missing or not a usable number is final and another
    // try would not help. Working on the plain value also yields a pid from a record whose other
    // fields do not fit InfoJson.
    if (!pid) return std::nullopt;
    return RecordedProcess{*pid, started_at_of(*v)};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_pid(const Path& dir) {
  auto p = read_process(dir);
  if (!p) return std::nullopt;
  return p->pid;
}

namespace {

// process_live, with the identity it gave a record that had none put in `started_at`.
bool judge_process(const Path& dir, std::uint32_t pid, std::optional<std::uint64_t>& started_at) {
  // A recorded creation time of the current kind settles the question without touching the record;
  // the rest of the function serves records that lack one.
  if (started_at && !platform::proc::is_wall_clock_identity(*started_at))
    return platform::proc::is_recorded_process(pid, *started_at);
  // No identity, or the wall-clock one of an older build, which a step of the clock since
  // would make a live process's no longer match: judged by the pid this once.
  const auto recorded = started_at;
  const bool live = platform::proc::can_open(pid);
  // A live process whose creation time cannot be read leaves the record as it was.
  const auto identity = live ? platform::proc::creation_time(pid) : std::optional<std::uint64_t>(kNoProcess);
  // Pid 0 is given no identity. For a process that cannot be opened the identity is kNoProcess, so
  // the record no longer stands without one and a later process with the same pid is compared
  // against that.
  if (pid == 0 || !identity) return live;
  // Failing to lock, read or write does not change the answer; the identity is simply left for a
  // later check to fill in.
  if (auto held = lock(dir)) {
    auto rec = read(dir);
    const std::uint32_t* now = rec ? rec->pid.number() : nullptr;
    // The process was judged before the lock was taken, so the record may have been replaced
    // since. If pid 300 was judged and the record now holds 512, or another check already stored
    // an identity, the record is left alone.
    if (now && *now == pid && rec->pid_started_at == recorded) {
      rec->pid_started_at = *identity;
      // The caller's value changes only once the write succeeded, so what it holds agrees with the
      // file.
      if (write(dir, *rec)) started_at = identity;
    }
  }
  return live;
}

bool live_of_value(const Path& dir, const proto::json::JsonValue& v) {
  // A string status decides alone: "offline" and "unbound" both give false even while the recorded
  // process still runs.
  if (auto status = string_status(v)) return *status == "online";
  if (auto pid = low_pid(v)) return process_live(dir, *pid, started_at_of(v));
  return true;
}

bool live_of(const Path& dir, const proto::json::JsonValue& v) {
  // The mark is read second, so a record already judged not live costs no further file access.
  return live_of_value(dir, v) && !live_elsewhere(dir);
}

}  // namespace

bool is_live(const Path& dir) {
  auto v = read_value(dir);
  switch (v.kind) {
    // A perch without a record counts as live, while one whose record is too large or did not
    // parse does not. True from here is therefore no proof that a record exists.
    case ValueRead::Kind::Absent: return true;
    case ValueRead::Kind::Unreadable: return false;
    case ValueRead::Kind::Value: break;
  }
  return live_of(dir, v.value);
}

// When no status can be read the comparison is with none and gives false.
bool is_unbound(const Path& dir) { return read_status(dir) == "unbound"; }

namespace {

// The member `key` of an object node as a free value would hold it: a key met twice
// keeps its later value.
const proto::json::Node* last_member(const proto::json::Node& obj, std::string_view key) {
  if (obj.kind != proto::json::Kind::Object) return nullptr;
  // Searching from the back makes {"pid":1,"pid":2} give 2, so a listing and is_live judge the
  // same record by the same pid.
  for (auto it = obj.members.rbegin(); it != obj.members.rend(); ++it)
    if (it->key == key) return it->value.get();
  return nullptr;
}

// live_of, read from the document the record was read from; `started_at` is the
// record's creation time, and the one it was given when it had none.
bool live_of_doc_here(const Path& dir, const proto::json::Node& root, const proto::json::Node* status,
                      std::optional<std::uint64_t>& started_at) {
  if (status && status->kind == proto::json::Kind::String) return status->text == "online";
  const auto* pid = last_member(root, "pid");
  // A pid in string form names no process that could be checked, so such a record counts as live,
  // as one without a pid does.
  if (!pid || pid->kind != proto::json::Kind::Number) return true;
  if (pid->number_kind == proto::json::NumberKind::PosInt)
    return judge_process(dir, static_cast<std::uint32_t>(pid->u), started_at);
  if (pid->number_kind == proto::json::NumberKind::NegInt && pid->i >= 0)
    return judge_process(dir, static_cast<std::uint32_t>(pid->i), started_at);
  return true;
}

bool live_of_doc(const Path& dir, const proto::json::Node& root, const proto::json::Node* status,
                 std::optional<std::uint64_t>& started_at) {
  return live_of_doc_here(dir, root, status, started_at) && !live_elsewhere(dir);
}

}  // namespace

std::optional<ListedRecord> read_listed(const Path& dir) {
  const Path p = info_path(dir);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    auto text = store::read_state(p);
    if (!text && pfs::is_too_large(text.error())) break;
    if (!text || !pfs::is_utf8(*text)) continue;
    // One parse serves the record and the status and pid its liveness reads.
    auto doc = proto::json::parse_doc(*text);
    // A document with a syntax fault may still have a partial root; it is turned down so that no
    // half-read record is listed.
    if (!doc.root || doc.syntax) continue;
    auto rec = proto::json::from_node<InfoJson>(*doc.root);
    if (!rec) continue;
    const auto* status = last_member(*doc.root, "status");
    const bool unbound = status && status->kind == proto::json::Kind::String && status->text == "unbound";
    // The creation time is passed by reference, so an identity stored during this check also
    // appears in the listed record. The call must come before the record is moved out below.
    const bool live = live_of_doc(dir, *doc.root, status, rec->pid_started_at);
    ListedRecord out{std::move(*rec), live, unbound};
    return out;
  }
  return std::nullopt;
}

namespace {

// registered_process_live, of the record read as `v`.
bool registered_live(const Path& dir, const ValueRead& v, std::uint32_t pid) {
  // The recorded creation time says something about `pid` only if the record names that same pid.
  // For another pid, or without a readable record, being able to open the process is all there is
  // to go by.
  if (v.kind == ValueRead::Kind::Value && low_pid(v.value) == pid)
    return process_live(dir, pid, started_at_of(v.value));
  return platform::proc::can_open(pid);
}

}  // namespace

bool is_live_in(const Path& base, std::string_view name, std::uint32_t pid) {
  const Path dir = perch::endpoint_dir_in(base, name);
  auto v = read_value(dir);
  // Here "unbound" counts as live, unlike in is_live, and the .live-in mark is not consulted. The
  // given pid matters only when the record has no string status.
  if (v.kind == ValueRead::Kind::Value)
    if (auto status = string_status(v.value)) return *status == "online" || *status == "unbound";
  return registered_live(dir, v, pid);
}

// The status is ignored on purpose of the question: an endpoint marked "offline" still gives true
// while its process runs.
bool registered_process_live(const Path& base, std::string_view name, std::uint32_t pid) {
  const Path dir = perch::endpoint_dir_in(base, name);
  return registered_live(dir, read_value(dir), pid);
}

// ---- the recorded process ----

bool runs_as_recorded(const InfoJson& rec) {
  // A pid in string form gives null here, and the record then counts as not running.
  const std::uint32_t* pid = rec.pid.number();
  return pid && platform::proc::recorded_process_runs(*pid, rec.pid_started_at);
}

// Device and inode, such as "2049:131". A rename within one file system keeps them, while a copy
// of the directory gets an inode of its own.
std::optional<std::string> dir_mark(const Path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The mark lies inside the directory it describes, so a copy carries the mark of its source.
// Failing to write it is ignored.
void mark_live_in(const Path& dir) {
  if (auto mark = dir_mark(dir)) (void)pfs::write_file(dir / ".live-in", *mark);
}

bool live_elsewhere(const Path& dir) {
  // A directory with inode 977 that was copied with the mark "2049:131" does not match and counts
  // as live elsewhere, whatever status or pid was copied along.
  auto mark = pfs::read_file(dir / ".live-in");
  // None, of an older build or of a perch never live: judged as before.
  return mark && *mark != dir_mark(dir).value_or("");
}

// An earlier identity is cleared when the pid is a string or its creation time cannot be read, so
// a new pid is not left paired with the time of an old process.
void record_identity(InfoJson& rec) {
  const std::uint32_t* pid = rec.pid.number();
  rec.pid_started_at = pid ? platform::proc::creation_time(*pid) : std::nullopt;
}

// `started_at` is a copy, so an identity found on the way reaches the file but not the caller.
bool process_live(const Path& dir, std::uint32_t pid, std::optional<std::uint64_t> started_at) {
  return judge_process(dir, pid, started_at);
}

// ---- locking and writing ----

IoResult<platform::FileLock> lock(const Path& dir) {
  return platform::FileLock::acquire(dir / ".info.lock", platform::FileLock::Mode::Exclusive);
}

// Takes no lock itself: a caller changing an existing record must hold the lock from its read up
// to this call.
IoResult<void> write(const Path& dir, const InfoJson& rec) {
  std::string out;
  out.reserve(128);
  out += to_stored(rec);
  // The change has to be built before the record is saved and finished after it, because the index
  // adds new keys first and drops old ones last. Neither step returns an error, so the result is
  // that of the save alone.
  caller_index::RecordChange change(dir, rec);
  auto r = save_state(info_path(dir), out, true);
  change.finish(r.has_value());
  return r;
}

// For a caller that has a whole record and does not hold the lock. The old record is replaced
// without being read, so fields set in the meantime are not kept.
IoResult<void> write_locked(const Path& dir, const InfoJson& rec) {
  auto held = lock(dir);
  if (!held) return std::unexpected(held.error());
  return write(dir, rec);
}

// ---- field operations ----

IoResult<void> set_status(const Path& dir, std::string_view status) {
  return update_void(dir, [&](InfoJson& r) {
    r.status = std::string(status);
    // The mark is set under the lock and before the record is saved, so a record does not turn
    // "online" while the mark still names an earlier directory.
    if (status == "online") mark_live_in(dir);
  });
}
IoResult<void> set_driven_by(const Path& dir, std::optional<std::string> driven_by) {
  return update_void(dir, [&](InfoJson& r) { r.driven_by = std::move(driven_by); });
}
IoResult<void> set_resources(const Path& dir, std::optional<std::string> resources) {
  return update_void(dir, [&](InfoJson& r) { r.resources = std::move(resources); });
}
IoResult<void> set_controlled(const Path& dir, bool controlled) {
  return update_void(dir, [&](InfoJson& r) { r.controlled = controlled; });
}
IoResult<void> set_host_error(const Path& dir, std::optional<std::string> error) {
  return update_void(dir, [&](InfoJson& r) { r.host_error = std::move(error); });
}
IoResult<void> set_rest_state(const Path& dir, std::string_view rest_state,
                              std::optional<std::uint64_t> dormant_since_ms) {
  return update_void(dir, [&](InfoJson& r) {
    r.rest_state = std::string(rest_state);
    // Taken as given: passing none removes an earlier dormant time.
    r.dormant_since_ms = dormant_since_ms;
  });
}
IoResult<void> touch_last_active(const Path& dir, std::uint64_t at_ms) {
  return update_void(dir, [&](InfoJson& r) { r.last_active_ms = at_ms; });
}
IoResult<void> set_controllable(const Path& dir, std::optional<bool> controllable) {
  // Has three states, so false is stored as false and differs from unset.
  return update_void(dir, [&](InfoJson& r) { r.controllable = controllable; });
}
IoResult<void> set_viewer_count(const Path& dir, std::uint32_t count) {
  return update_void(dir, [&](InfoJson& r) {
    // Zero is stored as unset, which leaves the field out of the file.
    r.viewer_count = count == 0 ? std::nullopt : std::optional<std::uint32_t>(count);
  });
}
IoResult<void> set_input_backpressure(const Path& dir, bool on) {
  return update_void(dir, [&](InfoJson& r) {
    // Off is stored as unset and not as false, so a reader tests for presence or true.
    r.input_backpressure = on ? std::optional<bool>(true) : std::nullopt;
  });
}
IoResult<void> set_translation_fault(const Path& dir, std::optional<std::string> fault) {
  return update_void(dir, [&](InfoJson& r) { r.translation_fault = std::move(fault); });
}

IoResult<bool> fill_home_subnet(const Path& dir, std::string_view subnet) {
  return update<bool>(dir, [&](InfoJson& r) {
    // The first subnet stays. Since this test runs under the lock, of two callers filling at once
    // just one gets true.
    if (r.home_subnet) return false;
    r.home_subnet = std::string(subnet);
    return true;
  });
}

IoResult<bool> mark_suspended(const Path& dir, std::optional<std::string_view> session_id) {
  return update<bool>(dir, [&](InfoJson& r) {
    // Without a session id the record is suspended whichever session it holds.
    if (session_id && *session_id != r.session_id) return false;
    return suspend(r);
  });
}

IoResult<GuardedSuspend> mark_suspended_unless_held(const Path& dir, std::string_view session_id,
                                                     const std::function<bool()>& held) {
  return update<GuardedSuspend>(dir, [&](InfoJson& r) {
    // The session is compared first, so `held` is not asked about a session that has been
    // replaced. It runs under the record's lock, which keeps its answer and the write together
    // against other setters, and so it should be brief.
    if (session_id != r.session_id) return GuardedSuspend::SessionMoved;
    if (held()) return GuardedSuspend::Held;
    suspend(r);
    return GuardedSuspend::Suspended;
  });
}

IoResult<bool> mark_suspended_if_pid(const Path& dir, std::string_view session_id, std::uint32_t pid) {
  return update<bool>(dir, [&](InfoJson& r) {
    const std::uint32_t* n = r.pid.number();
    // All of session, pid and status must still match. If session s1 was taken over by pid 52, a
    // late call for s1 with pid 40 returns false and leaves the new process online.
    if (r.session_id != session_id || !n || *n != pid || r.status != "online") return false;
    return suspend(r);
  });
}

IoResult<bool> mark_offline_if_session(const Path& dir, std::string_view session_id) {
  return update<bool>(dir, [&](InfoJson& r) {
    // Turns back what unbind_if_offline did, given the session id that call returned. A record
    // that went online or changed session in between stays as it is.
    if (r.status != "unbound" || r.session_id != session_id) return false;
    r.status = "offline";
    return true;
  });
}

IoResult<std::optional<std::string>> unbind_if_offline(const Path& dir) {
  return update<std::optional<std::string>>(dir, [&](InfoJson& r) -> std::optional<std::string> {
    // None means the record was not offline and its status stays unchanged; otherwise the session
    // it holds is returned, so the caller can name it when undoing this.
    if (r.status != "offline") return std::nullopt;
    r.status = "unbound";
    return r.session_id;
  });
}

IoResult<void> set_psyche_host_error(const Path& dir, std::optional<std::string> reason,
                                     const std::map<std::string, std::string>& slots) {
  return update_void(dir, [&](InfoJson& r) {
    if (!reason) {
      r.psyche_host_error.reset();
      return;
    }
    // Counts failures since the last clearing: a first error stores 1, and one after 3 stores 4.
    // At the largest value the count stays there rather than wrapping to 0.
    std::uint32_t attempts = 1;
    if (r.psyche_host_error) {
      const std::uint32_t prev = r.psyche_host_error->attempts;
      attempts = prev == std::numeric_limits<std::uint32_t>::max() ? prev : prev + 1;
    }
    r.psyche_host_error = PsycheHostError{std::move(*reason), format_utc_now(), attempts, slots};
  });
}

IoResult<void> set_psyche_role_absent(const Path& dir, std::optional<std::string> role) {
  return update_void(dir, [&](InfoJson& r) {
    if (!role) {
      r.psyche_role_absent.reset();
      return;
    }
    // Reporting the same role again keeps the stored entry, and with it the time at which the role
    // was first found absent.
    if (r.psyche_role_absent && r.psyche_role_absent->role == *role) return;
    r.psyche_role_absent = PsycheRoleAbsent{std::move(*role), format_utc_now()};
  });
}

// ---- making records ----

IoResult<bool> ensure_live_agent(const Path& dir, std::string_view id, std::string_view adapter,
                                 std::string_view home_subnet, std::optional<std::string> cwd,
                                 VisibilityStore& visibility) {
  // A readable record is left untouched, and false means that nothing was made. An unreadable one
  // counts as missing and is replaced.
  if (read(dir)) return false;
  InfoJson rec = InfoJson::make(std::string(id), format_utc_now(), static_cast<std::uint32_t>(::getpid()),
                                "", "live_agent");
  record_identity(rec);
  rec.cwd = std::move(cwd);
  rec.adapter = std::string(adapter);
  rec.home_subnet = std::string(home_subnet);
  // The lock file lies in this directory, so the directory must exist before write_locked can take
  // the lock.
  if (auto r = pfs::create_dirs(dir); !r) return std::unexpected(r.error());
  if (auto r = write_locked(dir, rec); !r) return std::unexpected(r.error());
  (void)set_status(dir, "unbound");
  // The subnet is made visible only after the record was written, so a failed write leaves no
  // visibility entry without a record.
  visibility::add_sync_subnet_if_absent(visibility, id, home_subnet);
  return true;
}

qel::Result<bool, HomeSubnetError> carry_over(InfoJson& rec, const std::optional<InfoJson>& previous,
                                                std::span<const SubnetRecord> known_subnets,
                                                VisibilityStore& visibility,
                                                const std::optional<std::string>& requested_subnet,
                                                const std::optional<std::string>& requested_adapter) {
  // Sets the subnet in the record and its visibility together; callers return true just after it,
  // so true means that a subnet was picked in this call.
  auto record_pick = [&](const std::string& name) {
    rec.home_subnet = name;
    visibility::add_sync_subnet_if_absent(visibility, rec.id, name);
  };
  // `rec` is the new record and is not written here. A previous record hands on its settings, and
  // its subnet is kept without asking pick_candidate.
  if (previous) {
    rec.home_subnet = previous->home_subnet;
    if (requested_adapter) {
      std::optional<std::string> prev_name;
      // Only the part before the first colon is compared. With "alpha:v2" stored, a request for
      // "alpha" keeps "alpha:v2", while a request for "beta" stores "beta". A name without a colon
      // is compared whole.
      if (previous->adapter) prev_name = previous->adapter->substr(0, previous->adapter->find(':'));
      rec.adapter = prev_name == *requested_adapter ? previous->adapter : requested_adapter;
    } else {
      rec.adapter = previous->adapter;
    }
    rec.resources = previous->resources;
    rec.auto_suspend_after_ms = previous->auto_suspend_after_ms;
    if (!previous->home_subnet) {
      auto pick = pick_candidate(known_subnets, requested_subnet);
      // The pick has three outcomes: an error, no candidate, or a name. For an endpoint that
      // existed before, the first two both leave it without a subnet and give false, so an
      // ambiguous choice does not stop it.
      if (pick && *pick) {
        record_pick(**pick);
        return true;
      }
    }
    return false;
  }
  rec.adapter = requested_adapter;
  auto pick = pick_candidate(known_subnets, requested_subnet);
  // For a new endpoint the same error goes back to the caller, who has to settle the subnet.
  if (!pick) return std::unexpected(pick.error());
  if (!*pick) return false;
  record_pick(**pick);
  return true;
}

std::vector<std::string> backfill_home_subnet(const Path& dir, std::span<const SubnetRecord> known_subnets,
                                              VisibilityStore& visibility) {
  std::vector<std::string> changed;
  // With none or several known subnets there is no single right answer, so no record is changed.
  if (known_subnets.size() != 1) return changed;
  const std::string& subnet = known_subnets.front().name;
  for (const auto& name : perch::try_list_endpoint_names(dir).value_or(std::vector<std::string>{})) {
    const Path perch_dir = perch::endpoint_dir_in(dir, name);
    auto rec = read(perch_dir);
    // This read is made without the lock and just spares needless writes; fill_home_subnet tests
    // again under the lock.
    if (!rec || rec->home_subnet) continue;
    auto set = fill_home_subnet(perch_dir, subnet);
    // False means that another caller filled the subnet in between. Such an endpoint is not
    // reported as changed, nor is one whose update failed.
    if (!set || !*set) continue;
    visibility::add_sync_subnet_if_absent(visibility, name, subnet);
    changed.push_back(name);
  }
  return changed;
}

}  // namespace qel::store::info_json

namespace qel::store::perch {

std::optional<std::string> home_subnet_of(std::string_view endpoint) {
  auto named = [](const std::optional<InfoJson>& rec) -> std::optional<std::string> {
    // An empty subnet counts as none, so the search goes on to the owner.
    if (rec && rec->home_subnet && !rec->home_subnet->empty()) return rec->home_subnet;
    return std::nullopt;
  };
  const auto dir = endpoint_dir(endpoint);
  if (auto own = named(info_json::read(dir))) return own;
  // A shell without a subnet of its own takes its owner's. This is a single step: the owner's
  // record is read, but an owner of the owner is not looked up.
  if (auto shell = shellinfo::read_info(dir); shell && !shell->owner.empty())
    return named(info_json::read(endpoint_dir(shell->owner)));
  return std::nullopt;
}

std::optional<std::string> parent_home_subnet(std::string_view name, const std::filesystem::path& dir) {
  std::optional<std::string> parent;
  // The kind of name decides how the parent's name is derived; a name of neither kind has no
  // parent here and gives none.
  if (is_worker_name(name)) {
    parent = nesting_parent(name, NestKind::Worker);
  } else if (is_psyche_name(name)) {
    parent = nesting_parent(name, NestKind::Psyche);
  }
  if (!parent) return std::nullopt;
  // Only the direct parent's record is consulted, looked up below `dir`; a parent without a subnet
  // ends the search.
  auto rec = info_json::read(endpoint_dir_in(dir, *parent));
  if (!rec || !rec->home_subnet || rec->home_subnet->empty()) return std::nullopt;
  return rec->home_subnet;
}

std::optional<std::string> home_subnet_or_parents(std::string_view name,
                                                  const std::optional<std::string>& explicit_subnet,
                                                  const std::filesystem::path& dir) {
  // An explicit subnet is returned unchanged, before any record is read.
  if (explicit_subnet) return explicit_subnet;
  return parent_home_subnet(name, dir);
}

}  // namespace qel::store::perch
