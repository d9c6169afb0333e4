// One supervisor per running adapter service: launch, watch, relaunch after a growing
// delay, give up on a start-up burst (a configuration fault) or a crash loop, and the
// orphan sweep that clears a service an earlier daemon left running.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/servicehost/host.hpp"
#include "platform/result.hpp"

namespace qel::daemon::servicehost {

// "service.pid": the pid, its image path and (a third line, which a record written
// before the identity was lacks) its creation time.
struct PidRecord {
  std::uint32_t pid = 0;
  std::optional<std::string> image;
  std::optional<std::uint64_t> started_at;
  // The process is gone, or is no longer the one recorded (proc::recorded_process_runs).
  bool gone() const;
};

struct SweepOutcome {
  enum class Kind : std::uint8_t { NoRecord, AlreadyDead, Killed, KillFailed, NotOurs, Unverifiable };
  Kind kind = Kind::NoRecord;
  std::uint32_t pid = 0;
  // The variant name, with "(pid)" for the last three.
  std::string text() const;
};

std::optional<PidRecord> read_pid_record(const std::filesystem::path& service_dir);
SweepOutcome orphan_sweep(const std::filesystem::path& service_dir, const std::string& option);
qel::Result<std::vector<std::string>, std::string> build_command(const std::string& adapter_name,
                                                                 const std::string& adapter_dir, const Service& service);
std::vector<std::pair<std::string, std::string>> service_env(const std::string& option,
                                                             const std::filesystem::path& service_dir);
// The last 4096 bytes of the file, trimmed; none when empty or unreadable.
std::optional<std::string> capture_tail(const std::filesystem::path& path);

// One service under supervision, and the flags its host raises.
struct Supervised {
  std::string option, adapter_name, adapter_dir;
  Service service;
  std::filesystem::path service_dir;
  Policy policy;
  std::shared_ptr<std::atomic<bool>> stop_flag, hold_flag;
};

// The supervisor thread's body: runs the service's command (its template expanded,
// standard output and error captured to "startup.capture", "service.pid" kept while it
// lives) in a group of its own, and starts it again after each exit, waiting
// relaunch_delay_ms (doubling from relaunch_base_ms up to relaunch_cap_ms). Each start,
// exit and decision is one "SERVICE_*:{option}: ..." line.
// Ends with a latch when the service cannot run: StartupFault when the command cannot
// be built or spawned, or after startup_exit_limit exits in a row each inside
// startup_window_ms (the capture's last 4096 bytes as its detail); GaveUp after
// crash_exit_limit crash exits in a row. Ends with none when `stop_flag` is raised (the
// child's tree is killed and its end awaited up to 2 s), when the child exits under
// `hold_flag`, or when its exit cannot be observed (it is killed rather than left
// unwatched).
std::optional<LatchRecord> run(const Supervised& s);

// The fixed policy, with the relaunch base and the start-up window shortened by the
// test settings when they are set.
Policy effective_policy(const Policy& p);

}  // namespace qel::daemon::servicehost
