#include "cli/route/daemon_ensure.hpp"

#include "cli/core/seams.hpp"
#include "client/daemon_control.hpp"
#include "platform/result.hpp"

namespace qel::cli {

qel::Result<void, std::string> ensure_daemon() {
  auto seams = SeamsScope::current();
  if (seams->daemon_ensurer) return seams->daemon_ensurer();
  return client::ensure_running();
}

}  // namespace qel::cli
