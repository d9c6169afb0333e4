// `qel node stop`: stop the daemon.
#include "cli/commands/node/cmd_node_daemon.hpp"
#include "cli/commands/node/defs_node.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<NodeStop>& verb_form(std::type_identity<NodeStop>) {
  static const auto f = argparse::form<NodeStop>(
      argparse::cmd("stop").about(
          "Stop the daemon (service-aware: a managed service is stopped via its manager so it does not "
          "auto-restart-fight; else a graceful IPC stop). Refuses with a warning if it hosts live sessions (they "
          "would be killed) — pass --force to stop anyway. The stop STICKS: implicit auto-start (the `qel api` "
          "anchor every harness hook shares) declines to bring the daemon back and prints \"daemon stopped by "
          "operator — qel node start to resume\", until you explicitly run `qel node start` (or an update applies "
          "and restarts it by design)"),
      {
          Arg::flag("force", &NodeStop::force)
              .help("Stop even when the daemon hosts live sessions (which the stop kills). Without it, a daemon with "
                    "live hosted sessions refuses and names them"),
      });
  return f;
}

int verb_run(const NodeStop& s, const Invocation&) { return cmd_node_stop(s.force); }

}  // namespace qel::cli
