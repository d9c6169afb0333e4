// The desktop clipboard's text, read through whichever helper program the session
// has (wl-paste, xclip, xsel), and the bounded helper run it is built on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qel::platform {

struct CapturedRun {
  int exit_code = -1;  // -1: killed or not exited normally
  std::string out;
};

// Runs argv[0] (searched on PATH) with no standard input and standard error to the
// null device, in its own process group, capturing standard output. None when it
// cannot start or overruns the budget (the group is killed then).
std::optional<CapturedRun> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds budget,
                                        std::size_t max_out = 16u << 20);

namespace clipboard {

// The clipboard's text; none when no helper works or the clipboard is empty.
std::optional<std::string> read_text();

}  // namespace clipboard
}  // namespace qel::platform
