/*
 * Names the refused command in one output line and hands its caller the exit code.
 */
#include "cli/core/verdicts.hpp"

#include <string>

#include "cli/core/output.hpp"

namespace qel::cli {

int not_provided_yet(std::string_view command_path) {
  write_one_line("NOT_PROVIDED: `qel " + std::string(command_path) +
                 "` is not provided by this build yet; nothing was done");
  return 1;
}

}  // namespace qel::cli
