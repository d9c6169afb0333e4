// qel: one executable for the command line, the daemon and the brain.
#include "cli/core/entry.hpp"
#include "client/launch.hpp"

int main(int argc, char** argv) {
  qel::daemon::launch::allow_self_launch();
  qel::cli::entry(argc, argv);
}
