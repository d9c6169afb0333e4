#include "client/session_liveness.hpp"

#include "platform/settings.hpp"
#include "platform/proc.hpp"
#include "platform/proctree.hpp"

namespace qel::daemon::broker {

namespace proc = platform::proc;

std::chrono::milliseconds spawn_client_grace() {
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(platform::settings::decimal(platform::settings::Key::SpawnClientGraceMs)));
}

bool client_tree_dead(std::optional<std::uint32_t> pid, bool adapter_non_empty, std::uint64_t age_ms) {
  if (!pid) return false;
  auto presence = proc::in_snapshot(*pid);
  bool root_alive = presence == proc::Presence::Present ||
                    (presence == proc::Presence::NoSnapshot && proc::can_open(*pid));
  if (!root_alive) return true;
  if (!adapter_non_empty) return false;
  if (std::chrono::milliseconds(age_ms) < spawn_client_grace()) return false;
  for (auto d : platform::proctree::descendants(*pid))
    if (proc::can_open(d)) return false;
  return true;
}

}  // namespace qel::daemon::broker
