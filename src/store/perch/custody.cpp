/*
 * Keeps an endpoint's custody facts as small files in its perch directory: two JSON records and a
 * mark whose presence alone counts. Writes make the directory first, reads turn a failure into
 * none, and removals accept a missing file. claim_resume_custody stores a pid with its creation
 * time, and resume_custody_state later compares that pair with a snapshot of the process. That
 * check may itself rewrite or delete the record, so it is not a plain read; read_resume_custody
 * is. The stop lock is taken by the caller through wait_stop_lock, not by the writers here.
 */
#include "store/perch/custody.hpp"

#include <system_error>
#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/util/util.hpp"
#include "store/serving/serving.hpp"

namespace qel::store {

using namespace proto::json;

const RecordDef<PsycheCustody>& PsycheCustody::json_def() {
  static const RecordDef<PsycheCustody> d{"PsycheCustody", {field("session_id", &PsycheCustody::session_id)}};
  return d;
}

const RecordDef<ResumeCustody>& ResumeCustody::json_def() {
  static const RecordDef<ResumeCustody> d{
      "ResumeCustody",
      {
          field("pid", &ResumeCustody::pid),
          field("started_at", &ResumeCustody::started_at),
          field("deferred_unproven", &ResumeCustody::deferred_unproven, Read::Defaulted),
      }};
  return d;
}

qel::Result<PsycheCustody, Error> parse_psyche_custody(std::string_view text) {
  return parse_record<PsycheCustody>(text);
}
qel::Result<ResumeCustody, Error> parse_resume_custody(std::string_view text) {
  return parse_record<ResumeCustody>(text);
}
std::string to_stored(const PsycheCustody& r) { return to_compact_record(r); }
std::string to_stored(const ResumeCustody& r) { return to_compact_record(r); }

}  // namespace qel::store

namespace qel::store::custody {

namespace fs = std::filesystem;

namespace {

Path psyche_file(const Path& perch) { return perch / "psyche-custody.json"; }
Path resume_file(const Path& perch) { return perch / "resume-custody.json"; }
Path old_pid_file(const Path& perch) { return perch / "resume.pid"; }
Path stopped_file(const Path& perch) { return perch / "stopped"; }

qel::Result<void, IoError> write_record(const Path& file, const std::string& bytes) {
  QEL_TRY_VOID(platform::fs::create_dirs(file.parent_path()));
  return save_state(file, bytes, true);
}

qel::Result<void, IoError> remove_if_present(const Path& file) {
  auto r = platform::fs::remove_file(file);
  // A file already gone is the wanted end state, so a removal can be repeated.
  if (!r && !r.error().is(platform::IoKind::NotFound)) return std::unexpected(r.error());
  return {};
}

std::optional<std::string> read_text(const Path& file) {
  auto t = store::read_state(file);
  // Text that is not UTF-8 counts as unreadable, so resume_custody_state answers None for it and
  // leaves the file, while UTF-8 text that does not parse is released.
  if (!t || !platform::fs::is_utf8(*t)) return std::nullopt;
  return std::move(*t);
}

}  // namespace

std::optional<std::string> read_psyche_custody(const Path& perch) {
  auto text = read_text(psyche_file(perch));
  if (!text) return std::nullopt;
  auto rec = parse_psyche_custody(*text);
  if (!rec) return std::nullopt;
  auto id = proto::text::trim(rec->session_id);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

qel::Result<void, IoError> write_psyche_custody(const Path& perch, std::string_view session_id) {
  return write_record(psyche_file(perch), to_stored(PsycheCustody{std::string(session_id)}));
}

std::string fresh_session_id() { return serving::new_uuid(); }

qel::Result<void, IoError> remove_psyche_custody(const Path& perch) { return remove_if_present(psyche_file(perch)); }

std::optional<std::string> find_psyche_by_session(const Path& base, std::string_view session_id) {
  std::error_code ec;
  fs::directory_iterator top(base, ec), end;
  if (ec) return std::nullopt;
  for (; !ec && top != end; top.increment(ec)) {
    std::error_code nec;
    // An entry without a readable `nested` directory sets this separate error code and is skipped;
    // sharing `ec` would end the outer scan.
    fs::directory_iterator inner(top->path() / "nested", nec);
    if (nec) continue;
    // A perch without custody gives none, which equals no session id. The stored id is trimmed but
    // the argument is not, and the first match in directory order wins.
    for (; !nec && inner != end; inner.increment(nec))
      if (read_psyche_custody(inner->path()) == session_id)
        return proto::text::to_valid_utf8(inner->path().filename().string());
  }
  return std::nullopt;
}

qel::Result<void, IoError> write_resume_custody(const Path& perch, const ResumeCustody& rec) {
  return write_record(resume_file(perch), to_stored(rec));
}

std::optional<ResumeCustody> read_resume_custody(const Path& perch) {
  auto text = read_text(resume_file(perch));
  if (!text) return std::nullopt;
  auto rec = parse_resume_custody(*text);
  if (!rec) return std::nullopt;
  return *rec;
}

std::pair<CustodyState, std::uint32_t> resume_custody_state(const Path& perch) {
  (void)platform::fs::remove_file(old_pid_file(perch));
  auto text = read_text(resume_file(perch));
  if (!text) return {CustodyState::None, 0};
  auto rec = parse_resume_custody(*text);
  if (!rec) {
    (void)release_resume_custody(perch);
    return {CustodyState::Released, 0};
  }
  const auto seen = platform::proc::snapshot_gone(rec->pid);
  using K = platform::proc::SnapshotGone::Kind;
  // The pid alone is not enough: a process that took over a reused pid has another creation time
  // and falls through to the release below.
  if (seen.is(rec->started_at)) return {CustodyState::Held, rec->pid};
  // The first Unknown answer sets the flag and defers; the next one finds it set and releases. A
  // Held answer in between does not clear the flag, so the deferral is one per claim.
  if (seen.kind == K::Unknown && !rec->deferred_unproven) {
    ResumeCustody marked = *rec;
    marked.deferred_unproven = true;
    (void)write_resume_custody(perch, marked);
    return {CustodyState::Deferred, rec->pid};
  }
  (void)release_resume_custody(perch);
  return {CustodyState::Released, rec->pid};
}

std::pair<bool, std::uint32_t> check_resume_custody(const Path& perch) {
  auto [state, pid] = resume_custody_state(perch);
  // The pid may be non-zero beside false, since a release still reports the process it was taken
  // from.
  return {state == CustodyState::Held || state == CustodyState::Deferred, pid};
}

qel::Result<void, IoError> claim_resume_custody(const Path& perch, std::uint32_t pid) {
  auto created = platform::proc::creation_time(pid);
  // The release also drops the record of an earlier holder, so no old claim outlasts this one.
  if (!created) {
    (void)release_resume_custody(perch);
    return {};
  }
  return write_resume_custody(perch, ResumeCustody{pid, *created, false});
}

qel::Result<void, IoError> release_resume_custody(const Path& perch) {
  (void)platform::fs::remove_file(old_pid_file(perch));
  return remove_if_present(resume_file(perch));
}

qel::Result<void, IoError> mark_stopped(const Path& perch) { return write_record(stopped_file(perch), ""); }

bool is_stopped(const Path& perch) {
  std::error_code ec;
  // The entry itself is examined, not what it points to, so a dangling link named `stopped` still
  // counts as the mark.
  return fs::exists(fs::symlink_status(stopped_file(perch), ec));
}

qel::Result<void, IoError> lift_stopped(const Path& perch) { return remove_if_present(stopped_file(perch)); }

qel::Result<platform::FileLock, IoError> wait_stop_lock(const Path& perch, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto got = platform::FileLock::try_acquire(perch / ".stop.lock", platform::FileLock::Mode::Exclusive);
    // The deadline is tested after a try, so even a zero bound makes one. With a bound of 120 ms
    // the tries fall near 0, 50, 100 and 150 ms, and the last returns whatever it got. An error
    // other than WouldBlock returns at once.
    if (got || !got.error().is(platform::IoKind::WouldBlock) || std::chrono::steady_clock::now() >= deadline)
      return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qel::store::custody
