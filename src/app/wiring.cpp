#include "app/wiring.hpp"

#include "client/daemon_control.hpp"
#include "daemon/node/brain_proc.hpp"
#include "daemon/nethost/mesh_host.hpp"
#include "daemon/node/daemon_main.hpp"
#include "daemon/sessions/inject.hpp"
#include "proto/oneline.hpp"

namespace qel::app {

// Left empty, so each layer keeps its own behaviour: the rename hook (rename for
// real), the screen factory (the plain screen) and the monics lookup (none) — this
// build links no terminal model or monics source.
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
  // The network host; until the membership proof is linked in, every mesh connection
  // is refused after its handshake.
  s.net_host_starter = [](bool relays_disabled) {
    auto placeholder_refusing_proof = [](std::string_view side) {
      return [side = std::string(side)](const proto::identity::PublicKey&, net::quic::Connection&,
                                        const std::vector<net::nethost::SubnetSeed>&,
                                        const std::optional<net::nethost::ProofContext>&, const proto::json::JsonValue&,
                                        net::nethost::StageLabel&) -> std::optional<net::nethost::ProvenSubnets> {
        proto::oneline::emit("SEED_PROOF_UNAVAILABLE: no membership proof in this build — " + side +
                             " connection refused");
        return std::nullopt;
      };
    };
    return daemon::start_mesh_host(relays_disabled,
                                   {placeholder_refusing_proof("dialled"), placeholder_refusing_proof("accepted")});
  };
  s.run_daemon = [] { return daemon::run_node(*platform::services()); };
  s.run_brain = [](std::uint64_t generation, std::string_view start_reason) {
    return daemon::brain::run_child(generation, start_reason);
  };
  return s;
}

}  // namespace qel::app
