#include "client/session_liveness.hpp"

#include <cstdlib>

#include "platform/fs.hpp"
#include "platform/proc.hpp"
#include "platform/proctree.hpp"
#include "store/home/util.hpp"

namespace qel::daemon::broker {

namespace proc = platform::proc;

std::chrono::milliseconds spawn_client_grace() {
  const char* e = std::getenv("QEL_SPAWN_CLIENT_GRACE_MS");
  auto v = e && platform::fs::is_utf8(e) ? store::parse_u64_decimal(e) : std::nullopt;
  if (!v || *v > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))
    return std::chrono::milliseconds(30000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(*v));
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
