// The daemon's service boot thread: boots the adapter services once under the fixed
// supervision policy, reports each outcome, waits for its stop, then stops the
// services. Also the engine-room launch thread body.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qel::daemon {

// Relaunch after a crash exit at base × 2^(n−1) (exponent capped at 20, delay at the
// cap); the crash-limit-th consecutive crash exit gives the service up; the
// startup-limit-th consecutive exit inside the startup window is a configuration fault.
struct SupervisionPolicy {
  std::uint64_t relaunch_base_ms = 1000;
  std::uint64_t relaunch_cap_ms = 60000;
  std::uint64_t startup_window_ms = 5000;
  std::uint32_t crash_exit_limit = 6;
  std::uint32_t startup_exit_limit = 3;
};
inline constexpr SupervisionPolicy service_policy{};

// The delay before the relaunch that follows the n-th consecutive crash exit (n ≥ 1).
std::uint64_t relaunch_delay_ms(const SupervisionPolicy& p, std::uint32_t n);

// How a resident service took a stop request. Only KillUnconfirmed leaves the service
// possibly holding its files.
enum class QuiesceOutcome : std::uint8_t { NotRunning, Cooperative, ForceKilled, KillUnconfirmed };
// "NotRunning", "Cooperative", "ForceKilled", "KillUnconfirmed".
std::string_view quiesce_outcome_name(QuiesceOutcome o);

// The adapter service host as the boot thread and the adapter apply see it.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // One (service name, outcome name) per service considered.
  virtual std::vector<std::pair<std::string, std::string>> boot_services(const SupervisionPolicy& policy) = 0;
  virtual void stop_all() = 0;
  // A host that runs no services has nothing to stop, hold or start again.
  // Stops the adapter's resident service and holds it stopped until released.
  virtual QuiesceOutcome quiesce(std::string_view /*adapter*/) { return QuiesceOutcome::NotRunning; }
  // Clears the stop request without starting anything.
  virtual void release(std::string_view /*adapter*/) {}
  // Clears the stop request and starts the service again: (name, outcome) per result.
  virtual std::vector<std::pair<std::string, std::string>> release_and_start(std::string_view /*adapter*/,
                                                                             const SupervisionPolicy& /*policy*/) {
    return {};
  }
};

// Boots, writes "SERVICE_BOOT:{name}: {outcome}" per service, waits for a stop on
// `stop`, stops every service, then makes `stopped` ready.
void service_boot_thread(std::shared_ptr<ServiceHost> host, std::stop_token stop,
                         std::promise<void> stopped = {});

// Creates `cwd` (the engine room's working directory) and launches without it when
// that fails ("ER_CWD_PROVISION_FAIL:..."); a failed launch writes
// "ENGINE_ROOM_SPAWN_FAIL:{endpoint}: {error}".
using EngineRoomLauncher = std::function<qel::Result<void, std::string>(std::optional<std::filesystem::path> cwd)>;
void engine_room_launch_thread(std::string endpoint, std::filesystem::path cwd, EngineRoomLauncher launch);

}  // namespace qel::daemon
