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

struct PidRecord {
  std::uint32_t pid = 0;
  std::optional<std::string> image;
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

// The supervisor thread's body.
std::optional<LatchRecord> run(const std::string& option, const std::string& adapter_name,
                               const std::string& adapter_dir, const Service& service,
                               const std::filesystem::path& service_dir, const Policy& policy,
                               const std::shared_ptr<std::atomic<bool>>& stop_flag,
                               const std::shared_ptr<std::atomic<bool>>& hold_flag);

// The fixed policy, with the relaunch base and the start-up window shortened by the
// test settings when they are set.
Policy effective_policy(const Policy& p);

}  // namespace qel::daemon::servicehost
