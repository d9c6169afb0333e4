// qel: one executable for the command line, the daemon and the brain.
#include "app/wiring.hpp"
#include "cli/core/entry.hpp"
#include "client/launch.hpp"
#include "platform/umask.hpp"

int main(int argc, char** argv) {
  // Before any thread or file: what qel writes is the user's alone.
  qel::platform::file_mask::go_private();
  qel::daemon::launch::allow_self_launch();
  // In force for the life of the process: entry() ends it.
  qel::platform::ServicesScope services(qel::app::node_services());
  qel::cli::entry(argc, argv);
}
