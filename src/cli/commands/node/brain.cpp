// `qel node brain`: the hidden brain child process.
#include "cli/commands/node/cmd_node_daemon.hpp"
#include "cli/commands/node/defs_node.hpp"

namespace qel::cli {

using argparse::Arg;

// Defines the command line on which the daemon starts its brain child and passes both values to
// cmd_node_brain. The generation must parse as an unsigned 64-bit number, while the start reason
// is accepted as any text. A bare command line runs as generation 0 with reason "cold".
const argparse::Form<NodeBrain>& verb_form(std::type_identity<NodeBrain>) {
  // Both default, so that a brain spawned by an older daemon with the bare command
  // line still starts.
  static const auto f = argparse::form<NodeBrain>(
      argparse::cmd("brain")
          .hidden()
          .about("Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + supervises "
                 "this; it connects to the broker over the local IPC, signals ready, and idles. Not for direct "
                 "user invocation")
          .more("The broker stamps `--generation`/`--start-reason` at spawn (ADR-0018 V2 generation custody + "
                "the Q4 update-vs-crash discriminator). Both are **defaulted** so an older broker that spawns "
                "this brain with the bare old argv still parses (generation 0 / `cold`) — the new-brain × "
                "old-broker N-1 steady state (KH-2.3 handoff-argv-compat)."),
      {
          Arg::opt("generation", &NodeBrain::generation)
              .parser(argparse::u64_parser)
              .default_value("0")
              .help("Broker-owned generation counter for this brain instance (KH-2.4)"),
          Arg::opt("start_reason", &NodeBrain::start_reason)
              .default_value("cold")
              .help("Why the broker spawned this brain: `cold` | `crash` | `update` (parsed leniently — an unknown "
                    "value defaults to `cold`)"),
      });
  return f;
}

// The reason is forwarded unchecked, because rejecting an unfamiliar word here would keep the
// brain from starting. The returned status is the child's exit result: 0 when run_brain succeeds,
// 1 when it fails or the build has none.
int verb_run(const NodeBrain& b, const Invocation&) { return cmd_node_brain(b.generation, b.start_reason); }

}  // namespace qel::cli
