// qel: one executable for the command line, the daemon and the brain.
#include <string_view>
#include <utility>

#include "app/carried.hpp"
#include "app/wiring.hpp"
#include "cli/core/entry.hpp"
#include "client/launch.hpp"
#include "platform/tuning/memory.hpp"
#include "platform/fs/umask.hpp"

namespace {

// The daemon and its brain: long-lived, with many mostly idle threads.
bool node_process(int argc, char** argv) {
  if (argc < 3) return false;
  const std::string_view group(argv[1]), verb(argv[2]);
  return (group == "node" || group == "daemon") && (verb == "run" || verb == "brain");
}

}  // namespace

int main(int argc, char** argv) {
  if (node_process(argc, argv)) qel::platform::tuning::one_heap_arena();
  // Before any thread or file: what qel writes is the user's alone.
  qel::platform::file_mask::go_private();
  qel::client::launch::allow_self_launch();
  qel::app::carry_files();
  auto services = qel::app::node_services();
  // In force for the life of the process: entry() ends it.
  const qel::client::shellhost::ShellSeamsScope shell(std::move(services.shell));
  qel::cli::entry(argc, argv, std::move(services.cli));
}
