#include "cli/route/daemon_ensure.hpp"

#include "client/daemon_control.hpp"
#include "platform/result.hpp"
#include "platform/services.hpp"

namespace qel::cli::api {

qel::Result<void, std::string> ensure_daemon() {
  auto services = platform::services();
  if (services->daemon_ensurer) return services->daemon_ensurer();
  return client::ensure_running();
}

}  // namespace qel::cli::api
