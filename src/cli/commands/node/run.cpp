// `qel node run`: the per-machine daemon in the foreground.
#include "cli/commands/node/cmd_node_daemon.hpp"
#include "cli/commands/node/defs_node.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<NodeRun>& verb_form(std::type_identity<NodeRun>) {
  static const auto f = argparse::form<NodeRun>(
      argparse::cmd("run").about(
          "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking until signalled "
          "(the service unit's ExecStart, or manual debugging). Never detaches; for a background daemon use `start`"),
      {
          Arg::flag("detached", &NodeRun::detached)
              .hidden()
              .help("Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every rung so the "
                    "broker FreeConsole()s its own console at startup (the WMI/schtasks `start /b` rungs otherwise "
                    "allocate a conhost window). Absent on a human-typed `qel daemon run` → foreground console "
                    "preserved"),
      });
  return f;
}

int verb_run(const NodeRun& r, const Invocation&) { return cmd_node_run(r.detached); }

}  // namespace qel::cli
