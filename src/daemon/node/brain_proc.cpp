/*
 * Runs the brain as a child process and keeps one running until told to stop, putting updated
 * binaries on trial first. Each round of supervise() reads the applied-update record, picks a
 * binary, spawns it, and either awaits its readiness or goes straight to watching it. The brain
 * reports readiness through the brain.ready marker, written by write_ready() and read back by the
 * supervisor's hooks, and the generation number ties a marker to one launch. A rollback or
 * promotion rewrites the record, which the next round reads. The stderr log helpers and
 * start-reason texts serve the same processes.
 */
#include "daemon/node/brain_proc.hpp"
#include "daemon/shellhost/shell_restore.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "client/brain_client.hpp"
#include "crypto/hex.hpp"
#include "daemon/broker/brain_image.hpp"
#include "client/brain_requests.hpp"
#include "client/launch.hpp"
#include "client/notif/notif_update.hpp"
#include "client/pipe_names.hpp"
#include "client/update/selfupdate.hpp"
#include "client/update/selfupdate_apply.hpp"
#include "crypto/sha256.hpp"
#include "platform/clock.hpp"
#include "platform/proc/daemonize.hpp"
#include "platform/fs/exec_file.hpp"
#include "platform/fs/fs.hpp"
#include "platform/host.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/process.hpp"
#include "platform/result.hpp"
#include "platform/watch_hub.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::daemon {

std::string_view start_reason_text(StartReason r) {
  switch (r) {
    case StartReason::Cold: return "cold";
    case StartReason::Crash: return "crash";
    case StartReason::Update: return "update";
  }
  return "cold";
}

// Unknown text falls back to Cold, so an unrecognised argument is not an error.
StartReason start_reason_from_text(std::string_view text) {
  if (text == "crash") return StartReason::Crash;
  if (text == "update") return StartReason::Update;
  return StartReason::Cold;
}

}  // namespace qel::daemon

namespace qel::daemon::stderr_log {

namespace fs = platform::fs;
using proto::oneline::emit;

std::filesystem::path log_path() { return store::perch::home_dir() / "logs" / "daemon.stderr.log"; }

std::string banner(std::string_view role, std::uint64_t generation) {
  return "=== qel " + std::string(role) + " stderr — generation " + std::to_string(generation) + " — pid " +
         std::to_string(::getpid()) + " ===\n";
}

void rotate(const std::filesystem::path& dir, std::size_t keep) {
  const std::string f = (dir / "daemon.stderr.log").string();
  auto numbered = [&](std::size_t i) { return f + "." + std::to_string(i); };
  std::error_code ec;
  // The oldest copy goes first to make room, then the rest move up from the highest number down so
  // that none overwrites another. With keep 3, .2 is removed, .1 becomes .2 and the live file
  // becomes .1; with keep 0 or 1 the live file is just removed.
  std::filesystem::remove(numbered(keep == 0 ? 0 : keep - 1), ec);
  for (std::size_t i = keep == 0 ? 0 : keep - 1; i >= 2; --i) std::filesystem::rename(numbered(i - 1), numbered(i), ec);
  if (keep >= 2) std::filesystem::rename(f, numbered(1), ec);
  else std::filesystem::remove(f, ec);
}

std::optional<std::filesystem::path> persist(std::string_view role, std::uint64_t generation) {
  auto file = log_path();
  auto dir = file.parent_path();
  if (auto d = fs::create_dirs(dir); !d) {
    emit("STDERR_PERSIST_SKIP: could not create " + dir.string() + ": " + d.error().text);
    return std::nullopt;
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // A missing file makes file_size fail and skips rotation. A keep of 2 leaves the new log and one
  // older copy.
  if (!ec && size >= rotate_at_bytes) rotate(dir, 2);
  auto fd = platform::daemonize::open_append(file);
  if (!fd) {
    emit("STDERR_PERSIST_SKIP: could not open " + file.string() + ": " + fd.error().text);
    return std::nullopt;
  }
  // The banner goes into the file before stderr is switched over, so it precedes whatever this
  // process prints there; a failed write is ignored.
  std::string b = banner(role, generation);
  (void)!::write(fd->get(), b.data(), b.size());
  if (auto r = platform::daemonize::replace_stderr(fd->get()); !r) {
    emit("STDERR_PERSIST_SKIP: could not open " + file.string() + ": " + r.error().text);
    return std::nullopt;
  }
  return file;
}

}  // namespace qel::daemon::stderr_log

namespace qel::daemon::brain {

using proto::oneline::emit;
namespace fs = platform::fs;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> sha256_file(const std::string& path) {
  auto digest = crypto::sha256_file(path);
  if (!digest) return std::nullopt;
  return crypto::hex::lower(*digest);
}

// Filled at most once per process by exe_hash(); the counter lets write_ready tell a computed hash
// from a remembered one.
std::once_flag hash_once;
std::optional<std::string> hash_value;
std::atomic<std::uint64_t> hash_computations{0};

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A member of the ready marker when it holds an object.
std::optional<proto::json::JsonValue> ready_member(std::string_view key) {
  // A missing file, unparsable text and an absent key all give an empty result, so callers see
  // each of them as not ready yet.
  auto text = fs::read_state_file(ready_path());
  if (!text) return std::nullopt;
  auto v = proto::json::parse_value(*text);
  if (!v) return std::nullopt;
  return proto::json::member(*v, key);
}

// What this process last wrote to brain.ready, and the file it became: its identity,
// size and times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // The change time is compared too because an in-place edit can restore the modification time,
  // but a normal write still moves the change time.
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}
struct ReadyWritten {
  std::string text;
  std::filesystem::path path;
  std::optional<FileStamp> file;
};
// Held by write_ready from the comparison through the save, so the remembered text and stamp
// belong to the same write.
std::mutex ready_written_mu;
std::optional<ReadyWritten> ready_written;

}  // namespace

std::filesystem::path ready_path() { return store::perch::home_dir() / "brain.ready"; }

std::optional<std::string> exe_hash() {
  // The first result stays for the life of the process, including a failure to find or read the
  // executable. Later calls do not look at the file again, even if another binary has since been
  // put at that path.
  std::call_once(hash_once, [] {
    ++hash_computations;
    if (auto exe = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()))) hash_value = sha256_file(*exe);
  });
  return hash_value;
}

ReadyTimings write_ready(std::uint64_t generation) {
  ReadyTimings t;
  auto before = hash_computations.load();
  auto start = Clock::now();
  auto hash = exe_hash();
  t.hash_ms = ms_since(start);
  // The counter moves only when the hash was worked out during this call, so a remembered hash
  // reports false.
  t.computed = hash_computations.load() != before;
  namespace pj = proto::json;
  pj::JsonValue j = pj::make_object();
  pj::set(j, "pid", pj::make_int(static_cast<std::int64_t>(::getpid())));
  pj::set(j, "generation", pj::make_number(generation));
  // Without a hash the marker still reports the generation; the supervisor then treats the running
  // bytes as unverified, not as wrong.
  if (hash) pj::set(j, "exe_hash", pj::make_string(*hash));
  std::string text = proto::json::to_compact(j);
  const auto path = ready_path();
  std::lock_guard g(ready_written_mu);
  // The same text in the file this process left: nothing to write. A file removed (the
  // supervisor clears it before a trial), replaced or changed in place is written again.
  if (ready_written && ready_written->text == text && ready_written->path == path &&
      ready_written->file == file_stamp(path))
    return t;
  // Forgotten before the save, so if the save or the stat after it fails, the next call writes
  // again instead of trusting an old record.
  ready_written.reset();
  if (store::save_state(path, text, false))
    if (auto stamp = file_stamp(path)) ready_written = ReadyWritten{std::move(text), path, *stamp};
  return t;
}

// ---- supervisor ----

namespace {

// A promoted release answers this node's update prompts: they are dismissed on every
// subnet, and another node's rollback notice stays.
void dismiss_update_notices() {
  auto db = store::notif_store::open_db();
  if (!db) {
    emit("UPDATE_DISMISS_DROP: notif store unavailable");
    return;
  }
  const auto self = client::self_node_id_hex();
  // A subnet that fails is logged and the others are still handled.
  for (const auto& [subnet, hide] : store::load_subnets_and_visibility().subnets)
    if (auto r = client::notif::dismiss_answered_update_notices(*db, subnet, self); !r)
      emit("UPDATE_DISMISS_FAIL:" + subnet + ":" + r.error());
}

void post_rollback_notices(std::uint64_t quarantined, std::uint64_t running) {
  auto db = store::notif_store::open_db();
  if (!db) {
    emit("ROLLBACK_NOTIF_DROP: notif store unavailable");
    return;
  }
  auto epoch = store::epoch::load();
  const auto ctx = store::load_subnets_and_visibility();
  const auto self = client::self_node_id_hex();
  const auto vunery = store::perch::vunery_dir();
  // The notice reaches the other nodes: it names this one as its peers list it.
  const auto node = platform::host::machine_label().value_or(self.substr(0, 8));
  for (const auto& [subnet, hide] : ctx.subnets) {
    auto r = client::notif::post_rollback(quarantined, running, node, *db, self, epoch, subnet, ctx, vunery,
                                  static_cast<std::int64_t>(platform::clock::now_ms()));
    if (!r) emit("ROLLBACK_NOTIF_FAIL:" + subnet + ":" + r.error());
  }
}

}  // namespace

// Binds the supervisor to the files in the state home. The supervisor itself reaches the record,
// the marker and the notices only through these hooks, and it checks the ones it calls for being
// empty, so a caller can leave some out.
SupervisorHooks state_home_hooks() {
  namespace su = client::selfupdate;
  SupervisorHooks h;
  h.applied_state = []() { return su::read_applied_state(su::releases_dir()); };
  h.ready_generation = []() -> std::optional<std::uint64_t> {
    auto generation = ready_member("generation");
    if (!generation) return std::nullopt;
    return proto::json::unsigned_of(*generation);
  };
  h.clear_ready = [] { (void)fs::remove_file(ready_path()); };
  h.on_promoted = [](std::uint64_t version) {
    const auto dir = su::releases_dir();
    // The binary this trial stepped aside stays for a manual way back; older ones beside
    // it serve no rollback any more.
    std::optional<std::string> stepped_aside;
    // The pending record must be read before the Applied record replaces it, because only the
    // pending one names the stepped-aside binary. The version check ignores a record that belongs
    // to another update.
    if (auto state = su::read_applied_state(dir))
      if (auto* p = std::get_if<wire::applied::AppliedPending>(&state->v); p && p->version == version)
        stepped_aside = p->rollback_binary;
    (void)su::write_applied_state(dir, wire::AppliedRecord{wire::applied::Applied{version}});
    if (stepped_aside) {
      const auto gone = su::prune_stepped_aside(*stepped_aside);
      if (gone > 0) emit("UPDATE_PRUNED: " + std::to_string(gone) + " older stepped-aside binary(ies) beside " + *stepped_aside);
    }
    (void)su::write_applied_version(dir, version);
    (void)su::write_last_outcome(dir, "applied");
    dismiss_update_notices();
  };
  // The RolledBack record written here is what plan_start reads in the next round to launch the
  // older binary, so it has to be in place before supervise() loops.
  h.on_rolled_back = [](std::uint64_t quarantined, std::uint64_t running, const std::string& binary) {
    const auto dir = su::releases_dir();
    (void)su::write_applied_state(dir,
                                  wire::AppliedRecord{wire::applied::RolledBack{quarantined, running, binary}});
    (void)su::write_last_outcome(dir, "rolled-back:" + std::to_string(quarantined));
    post_rollback_notices(quarantined, running);
  };
  h.ready_exe_hash = []() -> std::optional<std::string> {
    auto exe_hash = ready_member("exe_hash");
    if (!exe_hash) return std::nullopt;
    return proto::json::string_of(*exe_hash);
  };
  h.expected_artifact_hash = [](std::uint64_t version) {
    return su::staged_artifact_digest(su::releases_dir(), version);
  };
  // Constantly true, so with these hooks a trial is ready as soon as the marker shows its
  // generation.
  h.subscribers_flowing = [] { return true; };
  return h;
}

void sleep_unless_stopped(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  auto end = Clock::now() + d;
  while (!stop.load()) {
    auto now = Clock::now();
    if (now >= end) return;
    // Sleeps in slices of at most 200 ms so that a stop is noticed soon: 500 ms becomes 200, 200
    // and 100.
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(200)));
  }
}

namespace {

std::string exit_text(const platform::ExitStatus& s) {
  if (s.signal) return "signal: " + std::to_string(*s.signal);
  return "exit code: " + std::to_string(s.code);
}

// The wait after the kill reaps the child, so no zombie remains and the process is gone before the
// next brain is launched.
void kill_and_wait(platform::ChildProcess& child) {
  (void)child.signal(SIGKILL);
  (void)child.wait();
}

qel::Result<platform::ChildProcess, platform::IoError> launch_brain(const std::string& program,
                                                                     std::uint64_t generation, StartReason reason) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = {"daemon", "brain", "--generation", std::to_string(generation), "--start-reason",
            std::string(start_reason_text(reason))};
  // brain_job_assign refuses a brain that does not lead its own group, so without this the job
  // could not kill its tree.
  o.new_process_group = true;
  o.die_with_parent = true;
  std::error_code ec;
  // Made absolute so that the brain finds the same home whatever its working directory; if that
  // fails, the variable is not set here.
  auto home = std::filesystem::absolute(store::perch::home_dir(), ec);
  if (!ec) o.env["QEL_HOME"] = home.string();
  return platform::spawn(o);
}

void rollback(const SupervisorHooks& hooks, const wire::applied::AppliedPending& p,
              const std::optional<std::string>& exe) {
  // The version to return to is the recorded prior one, or else one below the candidate: 7 without
  // a prior version gives 6, and 0 stays 0 instead of wrapping.
  std::uint64_t running = p.prior_version ? *p.prior_version : (p.version == 0 ? 0 : p.version - 1);
  emit("BRAIN_ROLLBACK: update v" + std::to_string(p.version) + " failed readiness — rolling back to v" +
       std::to_string(running) + " (" + p.rollback_binary + "), quarantining v" + std::to_string(p.version));
  // The failed candidate must not stay at the executable's path, where the next
  // command and the next daemon start would run it. A copy goes back, so the stepped-
  // aside file the record names stays where the brain is launched from.
  if (exe && *exe != p.rollback_binary) {
    auto previous = fs::read_file(p.rollback_binary);
    auto restored = previous ? platform::fs::write_executable_atomic(*exe, *previous)
                             : qel::Result<void, platform::IoError>(std::unexpected(previous.error()));
    if (!restored) emit("BRAIN_ROLLBACK_RESTORE_FAIL: " + *exe + ": " + restored.error().text);
  }
  // Called even when the copy back failed, because the next launch uses the rollback binary named
  // in the record and not the restored path.
  if (hooks.on_rolled_back) hooks.on_rolled_back(p.version, running, p.rollback_binary);
}

// Compares the digest of the staged artifact with the one the running brain put in its marker.
// run_trial rejects only a Mismatch; when either digest is absent this logs which one, and
// promotion goes ahead.
BytesVerdict verify_promote_bytes(const SupervisorHooks& hooks, std::uint64_t version) {
  auto expected = hooks.expected_artifact_hash ? hooks.expected_artifact_hash(version) : std::nullopt;
  auto actual = hooks.ready_exe_hash ? hooks.ready_exe_hash() : std::nullopt;
  if (!expected) {
    emit("PROMOTE_BYTES_UNVERIFIED:" + std::to_string(version) + ":artifact-hash-absent");
    return BytesVerdict::Unverified;
  }
  if (!actual) {
    emit("PROMOTE_BYTES_UNVERIFIED:" + std::to_string(version) + ":ready-hash-absent");
    return BytesVerdict::Unverified;
  }
  return *expected == *actual ? BytesVerdict::Verified : BytesVerdict::Mismatch;
}

TrialOutcome wait_trial(platform::ChildProcess& child, std::uint64_t generation, const SupervisorHooks& hooks,
                        const std::atomic<bool>& stop, const SupervisorTimes& times) {
  auto deadline = Clock::now() + times.trial_timeout;
  if (stop.load()) return TrialOutcome::Stopped;
  bool seen_ready = false;
  for (;;) {
    // Readiness is remembered once seen. An empty result or another generation's number does not
    // match, so the loop keeps polling.
    if (!seen_ready && hooks.ready_generation && hooks.ready_generation() == generation) seen_ready = true;
    if (seen_ready && (!hooks.subscribers_flowing || hooks.subscribers_flowing())) return TrialOutcome::Ready;
    // The child's exit is checked only while it is not ready. If it ends after its marker was
    // seen, watch_brain notices that and handles it as an ordinary exit.
    if (!seen_ready) {
      auto st = child.try_wait();
      if (!st) {
        emit("BRAIN_TRIAL_WAIT_FAIL: " + st.error().text);
        return TrialOutcome::Exited;
      }
      if (*st) return TrialOutcome::Exited;
    }
    // Tested after the readiness and exit checks, so even a zero timeout gives the candidate one
    // look.
    if (Clock::now() >= deadline) return TrialOutcome::TimedOut;
    std::this_thread::sleep_for(times.poll);
    if (stop.load()) return TrialOutcome::Stopped;
  }
}

// What the supervisor carries from one brain to the next.
struct Supervision {
  // The references point at supervise()'s own parameters, so this object must not outlive that
  // call.
  const std::atomic<bool>& stop;
  const std::shared_ptr<std::atomic<bool>>& restart_request;
  const SupervisorHooks& hooks;
  const std::optional<std::string>& exe;
  const std::shared_ptr<BrainJob>& job;
  const SupervisorTimes& times;
  // Goes up by one after every launch attempt, failed spawns included, so no two brains of one
  // supervisor share a number.
  std::uint64_t generation = 0;
  std::chrono::milliseconds delay;
  StartReason reason = StartReason::Cold;
  // Counts exits before readiness across successive launches; a promotion or a rollback clears it.
  std::uint32_t trial_exits = 0;

  // A run as long as healthy_run resets the back-off; a shorter one doubles it.
  void next_delay(Clock::time_point t0) {
    // With a base of 1 s and a cap of 30 s, for example, short runs in a row wait 2, 4, 8, 16 and
    // then 30 s. The first short run already waits twice the base.
    if (Clock::now() - t0 >= times.healthy_run) delay = times.backoff_base;
    else delay = std::min(delay * 2, times.backoff_cap);
  }
  void respawn_with_backoff(Clock::time_point t0) {
    next_delay(t0);
    // The logged figure is cut to whole seconds, so 1500 ms shows as 1s. The generation is left to
    // the caller, which raises it before this call.
    emit("BRAIN_RESTART: supervised respawn in " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s");
    sleep_unless_stopped(delay, stop);
    reason = StartReason::Crash;
  }
  // Used after a rollback that followed a kill: the older binary starts without a wait and with a
  // fresh back-off.
  void respawn_at_once() {
    ++generation;
    trial_exits = 0;
    delay = times.backoff_base;
    reason = StartReason::Crash;
  }
};

// What the applied-update record asks of this start: the binary a rollback left to run,
// or an update on trial (whose readiness is then awaited afresh).
struct StartPlan {
  std::optional<std::string> rollback_binary;
  std::optional<wire::applied::AppliedPending> trial;
};

StartPlan plan_start(const Supervision& s) {
  StartPlan plan;
  // With no record, or one of another kind, the plan stays empty and the brain runs from the usual
  // executable without a trial.
  if (auto applied = s.hooks.applied_state ? s.hooks.applied_state() : std::nullopt) {
    if (auto* rb = std::get_if<wire::applied::RolledBack>(&applied->v)) plan.rollback_binary = rb->rollback_binary;
    if (auto* p = std::get_if<wire::applied::AppliedPending>(&applied->v)) {
      plan.trial = *p;
      // Generations start again at 0 with each supervisor, so a marker left by an earlier run
      // could match the new candidate. Clearing comes before the spawn, since doing it later could
      // delete the candidate's own marker.
      if (s.hooks.clear_ready) s.hooks.clear_ready();
    }
  }
  return plan;
}

qel::Result<platform::ChildProcess, platform::IoError> start_brain(const Supervision& s, const StartPlan& plan) {
  // Stored one higher than the generation, so generation 0 is stored as 1; the largest value stays
  // as it is instead of wrapping to 0.
  current_brain_generation().store(s.generation == UINT64_MAX ? UINT64_MAX : s.generation + 1);
  // A rollback binary takes precedence. A trial runs from the normal executable path, where the
  // swapped-in candidate is.
  std::optional<std::string> program = plan.rollback_binary ? plan.rollback_binary : s.exe;
  if (!program) program = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()));
  return program ? launch_brain(*program, s.generation, s.reason)
                 : std::unexpected(platform::io_error(platform::IoKind::NotFound,
                                                      "the path of the running executable is unknown"));
}

enum class TrialNext { Run, Again, Stop };

// An update on trial: promoted once ready on the expected bytes; rolled back when it
// runs other bytes, never gets ready, or exits before ready three times in a row.
TrialNext run_trial(Supervision& s, platform::ChildProcess& child, const wire::applied::AppliedPending& trial,
                    Clock::time_point t0) {
  switch (wait_trial(child, s.generation, s.hooks, s.stop, s.times)) {
    case TrialOutcome::Ready:
      // Checked before on_promoted, because promotion replaces the record that rollback relies on
      // and prunes older binaries.
      if (verify_promote_bytes(s.hooks, trial.version) == BytesVerdict::Mismatch) {
        emit("BRAIN_PROMOTE_REJECTED: candidate v" + std::to_string(trial.version) +
             " ready but running the WRONG bytes (generation " + std::to_string(s.generation) +
             ") — rolling back (KH 6.11)");
        kill_and_wait(child);
        rollback(s.hooks, trial, s.exe);
        s.respawn_at_once();
        return TrialNext::Again;
      }
      emit("BRAIN_PROMOTED: candidate v" + std::to_string(trial.version) + " signalled ready (generation " +
           std::to_string(s.generation) + ") — swap accepted");
      if (s.hooks.on_promoted) s.hooks.on_promoted(trial.version);
      s.trial_exits = 0;
      s.delay = s.times.backoff_base;
      // The promoted brain keeps running, and supervise() goes on to watch the same child.
      return TrialNext::Run;
    case TrialOutcome::TimedOut:
      emit("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready — killing before rollback");
      kill_and_wait(child);
      rollback(s.hooks, trial, s.exe);
      s.respawn_at_once();
      return TrialNext::Again;
    case TrialOutcome::Exited:
      // Early exits may be passing trouble, so the first and second lead to another attempt after
      // a growing delay. The third rolls back and waits only the base delay, as the next launch
      // uses the older binary.
      ++s.trial_exits;
      emit("BRAIN_TRIAL_EXIT: candidate exited pre-ready (" + std::to_string(s.trial_exits) + "/3)");
      (void)child.wait();
      if (s.trial_exits >= 3) {
        rollback(s.hooks, trial, s.exe);
        s.trial_exits = 0;
        s.delay = s.times.backoff_base;
        ++s.generation;
        sleep_unless_stopped(s.times.backoff_base, s.stop);
      } else {
        s.next_delay(t0);
        ++s.generation;
        sleep_unless_stopped(s.delay, s.stop);
      }
      s.reason = StartReason::Crash;
      return TrialNext::Again;
    case TrialOutcome::Stopped:
      // A stop is no verdict on the candidate: the pending record is left as it is, and the next
      // supervisor start puts the update on trial again.
      kill_and_wait(child);
      return TrialNext::Stop;
  }
  return TrialNext::Again;
}

enum class RunEnd { Stopped, Planned, Ended };

// Watches the running brain until it ends, a planned restart is asked for (it is
// killed), or the stop flag is seen (it is killed).
RunEnd watch_brain(const Supervision& s, platform::ChildProcess& child) {
  // The brain's end rings the doorbell; without an exit watch it is looked at every poll.
  const bool watched = child.pidfd() >= 0 && platform::watch_hub::on_exit(child, [] { supervisor_doorbell().poke(); });
  for (;;) {
    // Looked at before the restart request, so when both are set the brain is stopped and not
    // replaced.
    if (s.stop.load()) {
      kill_and_wait(child);
      return RunEnd::Stopped;
    }
    // The exchange consumes the request, so one request causes one restart. A request raised
    // during a trial or a back-off stays set until a brain is watched here.
    if (s.restart_request && s.restart_request->exchange(false)) {
      emit("BRAIN_UPDATE_RESTART: planned restart — cycling brain onto the swapped binary");
      kill_and_wait(child);
      return RunEnd::Planned;
    }
    auto st = child.try_wait();
    if (!st) {
      emit("BRAIN_WAIT_FAIL: " + st.error().text);
      return RunEnd::Ended;
    }
    if (*st) {
      emit("BRAIN_EXIT: brain child exited (" + exit_text(**st) + ") — respawning");
      return RunEnd::Ended;
    }
    // The doorbell wakes this wait early on exit or stop, and the idle limit bounds how long a
    // change goes unseen without a ring. Without an exit watch, the poll interval is that bound.
    if (watched)
      (void)supervisor_doorbell().wait_until(Clock::now() + s.times.idle);
    else
      std::this_thread::sleep_for(s.times.poll);
  }
}

}  // namespace

void supervise(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> restart_request,
               SupervisorHooks hooks, std::optional<std::string> exe, std::shared_ptr<BrainJob> job,
               SupervisorTimes times) {
  // The values follow the field order of Supervision: generation 0, the base delay, a cold start
  // and no trial exits.
  Supervision s{*stop, restart_request, hooks, exe, job, times, 0, times.backoff_base, StartReason::Cold, 0};
  for (;;) {
    if (stop->load()) return;
    // Taken before planning and spawning, so the run length that next_delay compares with
    // healthy_run includes the start-up.
    const auto t0 = Clock::now();
    // Read afresh every round, which is how a rollback or an update applied since the last launch
    // takes effect.
    const StartPlan plan = plan_start(s);
    auto spawned = start_brain(s, plan);
    if (!spawned) {
      emit("BRAIN_SPAWN_FAIL: " + spawned.error().text);
      if (stop->load()) return;
      ++s.generation;
      s.respawn_with_backoff(t0);
      continue;
    }
    platform::ChildProcess& child = *spawned;
    // Enrolled before the trial, so that a shutdown during the trial also reaches the candidate's
    // process tree.
    brain_job::assign(job, child.pid());
    if (plan.trial) {
      auto next = run_trial(s, child, *plan.trial, t0);
      if (next == TrialNext::Stop) return;
      if (next == TrialNext::Again) continue;
    }
    const RunEnd end = watch_brain(s, child);
    // Stop is tested again because the brain may have ended by itself just as the flag was set,
    // and then no successor should start.
    if (end == RunEnd::Stopped || stop->load()) return;
    ++s.generation;
    if (end == RunEnd::Planned) {
      emit("BRAIN_RESTART: planned update respawn (generation " + std::to_string(s.generation) + ")");
      // A planned restart skips the back-off. If the record names a pending update, the next round
      // puts it on trial with this start reason, while retries after an early exit report a crash.
      s.reason = StartReason::Update;
      s.delay = times.backoff_base;
      continue;
    }
    s.respawn_with_backoff(t0);
  }
}

SupervisorHandle spawn_supervisor(std::stop_token stop, std::shared_ptr<BrainJob> job, std::shared_ptr<Broker> broker) {
  (void)broker;  // the hooks need nothing of it while no writer stall is tracked
  SupervisorHandle h;
  h.restart_request = std::make_shared<std::atomic<bool>>(false);
  // Resolved once, before the thread starts, and reused for every launch, so a later swap changes
  // the file at this path but not the path itself.
  auto exe = platform::proc::image_path(static_cast<std::uint32_t>(::getpid()));
  h.thread = std::thread([stop, restart = h.restart_request, exe, job] {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Turns the stop token into the flag that supervise() polls, and rings the doorbell so that an
    // idle wait ends at once. If stop was already requested, the callback runs right here, and
    // supervise() returns before launching anything.
    std::stop_callback on_stop(stop, [stopped] {
      stopped->store(true);
      supervisor_doorbell().poke();
    });
    supervise(stopped, restart, state_home_hooks(), exe, job);
  });
  return h;
}

}  // namespace qel::daemon::brain
