// qel: one executable for the command line, the daemon and the brain.
#include <malloc.h>

#include "app/wiring.hpp"
#include "cli/core/entry.hpp"
#include "client/launch.hpp"
#include "platform/umask.hpp"

int main(int argc, char** argv) {
  // One heap for every thread: the command's work runs on a thread of its own, whose
  // own arena would grow a page at a time, and the daemon's many mostly idle threads
  // would each keep one.
  ::mallopt(M_ARENA_MAX, 1);
  // Before any thread or file: what qel writes is the user's alone.
  qel::platform::file_mask::go_private();
  qel::daemon::launch::allow_self_launch();
  // In force for the life of the process: entry() ends it.
  qel::platform::ServicesScope services(qel::app::node_services());
  qel::cli::entry(argc, argv);
}
