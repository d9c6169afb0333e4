#include "app/wiring.hpp"

#include "brain/proc/brain_main.hpp"
#include "client/daemon_control.hpp"
#include "daemon/node/brain_proc.hpp"
#include "daemon/mesh/membership.hpp"
#include "daemon/mesh/proof_runners.hpp"
#include "daemon/nethost/mesh_host.hpp"
#include "daemon/node/daemon_main.hpp"
#include "daemon/sessions/inject.hpp"
#include "daemon/shellhost/shell_restore.hpp"
#include "net/pairing/ntp.hpp"
#include "store/context/monic.hpp"
#include "app/lazy_module.h"

namespace qel::app {

// Left empty, so each layer keeps its own behaviour: the rename hook (rename for
// real) and the screen factory (the terminal model).
platform::NodeServices node_services() {
  platform::NodeServices s;
  s.start_translation = daemon::broker::start_translation_host;
  // Delivered messages carry the receiver's monics that they recall.
  s.monics_lookup = store::monic::mnemonics_json;
  // Shell launches and the agent verbs start the daemon when none serves this home.
  s.daemon_autostart = [] { return client::ensure_running(); };
  s.daemon_ensurer = [] { return client::ensure_running(); };
  s.daemon_streams = [](bool detached) {
    if (detached) daemon::detach_console();
    (void)daemon::stderr_log::persist("broker", 0);
    daemon::drop_pipe_stdio();
  };
  // The network host, with the membership proof on both sides of every mesh connection
  // and the catch-up over this node's roster and subnet store.
  s.net_host_starter = [](bool relays_disabled) -> qel::Result<std::shared_ptr<daemon::NetHost>, std::string> {
#ifdef QEL_LAZY_QUIC
    // A module that cannot be opened is a failed start of the network host, not an
    // abort at the first QUIC call.
    if (const char* error = qel_lazy_load(&qel_lazy_quic_module)) return std::unexpected(std::string(error));
#endif
    QEL_TRY(host, daemon::start_mesh_host(relays_disabled, daemon::mesh::seed_proofs()));
    if (auto* mesh = dynamic_cast<daemon::MeshNetHost*>(host.get()))
      mesh->host().set_proof_context(daemon::mesh::proof_context(host->own_node_hex()));
    return host;
  };
  // The join command's trace shows the clock the ceremony will use.
  s.ceremony_clock = [] {
    platform::NodeServices::CeremonyClock c;
    c.unix_secs = net::ntp::ceremony_now();
    auto st = net::ntp::offset_status();
    c.offset = st.offset;
    c.corrected = st.corrected;
    return c;
  };
  s.run_daemon = [] { return daemon::run_node(*platform::services()); };
  // The brain runs its own loop; the daemon lends it the shared log, the ready marker
  // its supervisor watches and the shells' restore.
  s.run_brain = [](std::uint64_t generation, std::string_view start_reason) {
    brain::proc::ChildHooks hooks;
    hooks.persist_log = [](std::uint64_t g) { (void)daemon::stderr_log::persist("brain", g); };
    hooks.write_ready = [](std::uint64_t g) {
      auto t = daemon::brain::write_ready(g);
      return "(exe-hash " + std::to_string(t.hash_ms) + "ms, computed=" + (t.computed ? "true" : "false") +
             ") path " + daemon::brain::ready_path().string();
    };
    hooks.restore_shells = [](std::stop_token st) { daemon::shellboot::restore_loop(st); };
    auto reason = daemon::start_reason_text(daemon::start_reason_from_text(start_reason));
    return brain::proc::run_child(generation, reason, hooks);
  };
  return s;
}

}  // namespace qel::app
