#include "app/wiring.hpp"

#include "app/carried.hpp"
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
#include "proto/diag.hpp"

namespace qel::app {

NodeServices node_services() {
  NodeServices s;
  s.daemon.start_translation = daemon::sessionhost::start_translation_host;
  // Shell launches and the agent verbs start the daemon when none serves this home.
  s.shell.daemon_autostart = [] { return client::ensure_running(); };
  s.cli.daemon_ensurer = [] { return client::ensure_running(); };
  s.cli.daemon_streams = [](bool detached) {
    if (detached) daemon::detach_console();
    (void)daemon::stderr_log::persist("broker", 0);
    proto::diag::log_everything();
    daemon::drop_pipe_stdio();
  };
  // The network host, with the membership proof on both sides of every mesh connection
  // and the catch-up over this node's roster and subnet store.
  s.daemon.net_host_starter = [](bool relays_disabled) -> qel::Result<std::shared_ptr<daemon::NetHost>, std::string> {
    // A module that cannot be opened is a failed start of the network host, not an
    // abort at the first QUIC call.
    QEL_TRY_VOID(load_quic_module());
    QEL_TRY(host, daemon::start_mesh_host(relays_disabled, daemon::mesh::seed_proofs()));
    if (auto* mesh = dynamic_cast<daemon::MeshNetHost*>(host.get()))
      mesh->host().set_proof_context(daemon::mesh::proof_context(host->own_node_hex()));
    return host;
  };
  // The join command's trace shows the clock the ceremony will use.
  s.cli.ceremony_clock = [] {
    cli::CeremonyClock c;
    c.unix_secs = net::ntp::ceremony_now();
    auto st = net::ntp::offset_status();
    c.offset = st.offset;
    c.corrected = st.corrected;
    return c;
  };
  s.cli.run_daemon = [seams = s.daemon] {
    place_carried_files();
    return daemon::run_node(seams);
  };
  // The brain runs its own loop; the daemon lends it the shared log, the ready marker
  // its supervisor watches and the shells' restore.
  s.cli.run_brain = [](std::uint64_t generation, std::string_view start_reason) {
    place_carried_files();
    proto::diag::log_everything();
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
