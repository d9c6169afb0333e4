// The one place that fills the seams of every role of the executable: the command
// line, the daemon and the brain.
#pragma once

#include "cli/core/seams.hpp"
#include "client/shell/shell_channel.hpp"
#include "daemon/node/daemon_main.hpp"

namespace qel::app {

// Each layer's seams, built once at the start; each goes to the layer that owns it:
// the command line's to cli::entry, the daemon's to run_node through `node run`, the
// shell launches' into their scope for the process's life. The brain gets its hooks
// from `node brain`'s entry. What is left out keeps the layer's own behaviour: atomic
// replaces rename for real (platform::fs::ReplaceFaults is for tests).
struct NodeServices {
  daemon::Seams daemon;
  client::shellhost::ShellSeams shell;
  cli::Seams cli;
};

NodeServices node_services();

}  // namespace qel::app
