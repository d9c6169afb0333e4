#include "cli/route/daemon_ensure.hpp"

#include "client/daemon_control.hpp"

namespace qel::cli::api {

namespace {

DaemonEnsurer g_ensurer;

}  // namespace

void set_daemon_ensurer(DaemonEnsurer f) { g_ensurer = std::move(f); }

std::expected<void, std::string> ensure_daemon() {
  if (g_ensurer) return g_ensurer();
  return daemon::ensure_running();
}

}  // namespace qel::cli::api
