// `qel node start`: the daemon up in the background.
#include "cli/commands/node/cmd_node_daemon.hpp"
#include "cli/commands/node/defs_node.hpp"

namespace qel::cli {

const argparse::Form<NodeStart>& verb_form(std::type_identity<NodeStart>) {
  static const auto f = argparse::form<NodeStart>(
      argparse::cmd("start").about(
          "Ensure the daemon is up in the background (idempotent, service-aware): a registered OS service is "
          "driven via its manager, else a detached daemon is spawned. Non-blocking. Also LIFTS a standing operator "
          "stop — this is how a stopped daemon comes back"),
      {});
  return f;
}

int verb_run(const NodeStart&, const Invocation&) { return cmd_node_start(); }

}  // namespace qel::cli
