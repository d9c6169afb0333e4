#include "app/wiring.hpp"

#include "client/daemon_control.hpp"
#include "daemon/node/brain_proc.hpp"
#include "daemon/node/daemon_main.hpp"
#include "daemon/sessions/inject.hpp"

namespace qel::app {

// Left empty, so each layer keeps its own behaviour: the rename hook (rename for
// real), the screen factory (the plain screen), the monics lookup (none) and the
// network host starter (net-less) — this build links no terminal model, monics
// source or network layer.
platform::NodeServices node_services() {
  platform::NodeServices s;
  s.start_translation = daemon::broker::start_translation_host;
  // Shell launches and the agent verbs start the daemon when none serves this home.
  s.daemon_autostart = [] { return daemon::ensure_running(); };
  s.daemon_ensurer = [] { return daemon::ensure_running(); };
  s.daemon_streams = [](bool detached) {
    if (detached) daemon::detach_console();
    (void)daemon::stderr_log::persist("broker", 0);
    daemon::drop_pipe_stdio();
  };
  s.run_daemon = [] { return daemon::run_node(*platform::services()); };
  s.run_brain = [](std::uint64_t generation, std::string_view start_reason) {
    return daemon::brain::run_child(generation, start_reason);
  };
  return s;
}

}  // namespace qel::app
