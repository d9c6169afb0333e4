// Process entry for every role of the executable: the command-line body runs on a
// thread "qel-cli" with a 16 MiB stack and ends the process with its exit code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/core/seams.hpp"

namespace qel::cli {

inline constexpr std::size_t cli_stack_size = 16u * 1024u * 1024u;

// Installs the failure hooks, puts `seams` in force, runs `main_body` and ends the
// process with its code.
[[noreturn]] void entry(int argc, char** argv, Seams seams);

// Runs the command line on its own thread (or, when that thread cannot be made, on
// the calling one) and returns 101 only when the body failed internally.
int main_body(std::vector<std::string> args);

// Internal failures (uncaught exceptions, std::terminate, failed assertions) end
// the process with 101 after their report.
void install_panic_hook();

}  // namespace qel::cli
