// The brain: the daemon's child process that connects back to the broker, announces
// its image and runs the node's background threads; the daemon's supervisor that
// starts it, watches it and respawns it; and the shared standard-error log that both
// processes write to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "daemon/node/brain_job.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/mesh/mesh_records.hpp"

namespace qel::daemon {

class Broker;

// Why a brain was started: 0 cold, 1 crash, 2 update.
enum class StartReason : std::uint8_t { Cold = 0, Crash = 1, Update = 2 };
std::string_view start_reason_text(StartReason r);
// "crash" and "update" exactly; every other text is cold.
StartReason start_reason_from_text(std::string_view text);

}  // namespace qel::daemon

namespace qel::daemon::stderr_log {

inline constexpr std::uint64_t rotate_at_bytes = 5ull * 1024 * 1024;

// logs/daemon.stderr.log under the state home.
std::filesystem::path log_path();
// "=== qel {role} stderr — generation {g} — pid {pid} ===\n"
std::string banner(std::string_view role, std::uint64_t generation);
// Keeps `keep` files, the current one included: the oldest is removed, the others
// shift up by one, the current becomes ".1".
void rotate(const std::filesystem::path& dir, std::size_t keep);
// Points standard error at the shared log (rotated first when it has reached 5 MiB)
// after writing the banner. None, after a STDERR_PERSIST_SKIP line on the old
// standard error, when the directory or the file cannot be had.
std::optional<std::filesystem::path> persist(std::string_view role, std::uint64_t generation);

}  // namespace qel::daemon::stderr_log

namespace qel::daemon::brain {

// brain.ready in the state home.
std::filesystem::path ready_path();
// The SHA-256 of this process's executable file, computed once per process; none
// when it cannot be read.
std::optional<std::string> exe_hash();
struct ReadyTimings {
  std::uint64_t hash_ms = 0;
  bool computed = false;
};
// {"pid":..,"generation":..,"exe_hash":".."} replaced whole; a failed write is ignored.
ReadyTimings write_ready(std::uint64_t generation);

// ---- supervisor ----

enum class TrialOutcome : std::uint8_t { Ready = 0, Exited = 1, TimedOut = 2, Stopped = 3 };
enum class BytesVerdict : std::uint8_t { Verified = 0, Mismatch = 1, Unverified = 2 };

// The supervisor's reach into the state home and the broker.
struct SupervisorHooks {
  std::function<std::optional<wire::AppliedRecord>()> applied_state;
  std::function<std::optional<std::uint64_t>()> ready_generation;
  std::function<void()> clear_ready;
  std::function<void(std::uint64_t version)> on_promoted;
  std::function<void(std::uint64_t quarantined, std::uint64_t running, const std::string& rollback_binary)>
      on_rolled_back;
  std::function<std::optional<std::string>()> ready_exe_hash;
  std::function<std::optional<std::string>(std::uint64_t version)> expected_artifact_hash;
  std::function<bool()> subscribers_flowing;
};
// The hooks on this state home's files.
SupervisorHooks state_home_hooks();

struct SupervisorTimes {
  std::chrono::milliseconds backoff_base{2000};
  std::chrono::milliseconds backoff_cap{60000};
  std::chrono::milliseconds healthy_run{30000};  // a longer run resets the back-off
  std::chrono::milliseconds trial_timeout{30000};
  std::chrono::milliseconds poll{200};
  // Between looks at a running brain whose end is watched: the flags' raisers and the
  // brain's end ring the doorbell, so this only bounds a raiser that does not.
  std::chrono::milliseconds idle{30000};
};

// Sleeps in steps of at most 200 ms, returning as soon as the flag is set.
void sleep_unless_stopped(std::chrono::milliseconds d, const std::atomic<bool>& stop);

// The loop: launch, watch, respawn with back-off, planned restarts, update trials.
// Returns once the stop flag is seen (killing its current child).
void supervise(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> restart_request,
               SupervisorHooks hooks, std::optional<std::string> exe, std::shared_ptr<BrainJob> job,
               SupervisorTimes times = {});

struct SupervisorHandle {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> restart_request;
};
// Starts the supervisor thread on the daemon's own executable; it returns once `stop`
// is requested.
SupervisorHandle spawn_supervisor(std::stop_token stop, std::shared_ptr<BrainJob> job, std::shared_ptr<Broker> broker);

}  // namespace qel::daemon::brain
