#include "daemon/node/service_boot.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"

namespace qel::daemon {

std::string_view quiesce_outcome_name(QuiesceOutcome o) {
  switch (o) {
    case QuiesceOutcome::NotRunning: return "NotRunning";
    case QuiesceOutcome::Cooperative: return "Cooperative";
    case QuiesceOutcome::ForceKilled: return "ForceKilled";
    case QuiesceOutcome::KillUnconfirmed: return "KillUnconfirmed";
  }
  return "NotRunning";
}

std::uint64_t relaunch_delay_ms(const SupervisionPolicy& p, std::uint32_t n) {
  std::uint32_t exp = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 20);
  std::uint64_t factor = std::uint64_t{1} << exp;
  if (p.relaunch_base_ms > p.relaunch_cap_ms / factor) return p.relaunch_cap_ms;
  return std::min(p.relaunch_base_ms * factor, p.relaunch_cap_ms);
}

void service_boot_thread(std::shared_ptr<ServiceHost> host, std::stop_token stop, std::promise<void> stopped) {
  for (auto& [name, outcome] : host->boot_services(service_policy))
    proto::oneline::emit("SERVICE_BOOT:" + name + ": " + outcome);
  platform::threads::await_stop(stop);
  host->stop_all();
  stopped.set_value();
}

void engine_room_launch_thread(std::string endpoint, std::filesystem::path cwd, EngineRoomLauncher launch) {
  std::optional<std::filesystem::path> use = cwd;
  if (auto d = platform::fs::create_dirs(cwd); !d) {
    proto::oneline::emit("ER_CWD_PROVISION_FAIL:" + endpoint + ": " + cwd.string() + " (" + d.error().text +
                         ") — launching without the sequestered cwd");
    use.reset();
  }
  if (auto r = launch(use); !r) proto::oneline::emit("ENGINE_ROOM_SPAWN_FAIL:" + endpoint + ": " + r.error());
}

}  // namespace qel::daemon
