#include "client/session_liveness.hpp"

#include "platform/settings.hpp"
#include "platform/proc/proc.hpp"

namespace qel::client::broker {

namespace proc = platform::proc;

std::chrono::milliseconds spawn_client_grace() {
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(platform::settings::decimal(platform::settings::Key::SpawnClientGraceMs)));
}

bool client_tree_dead(std::optional<std::uint32_t> pid, bool, std::uint64_t) {
  if (!pid) return false;
  // The session is the program the broker holds in its terminal: while that process
  // lives the session does, whatever helpers it started (a binder, a listener) have
  // since ended, so a live session is never taken for a defunct one.
  auto presence = proc::in_snapshot(*pid);
  bool root_alive = presence == proc::Presence::Present ||
                    (presence == proc::Presence::NoSnapshot && proc::can_open(*pid));
  return !root_alive;
}

}  // namespace qel::client::broker
