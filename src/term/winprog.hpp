// Program lookup for hosted sessions: what to start for a launch request's program
// text, and which arguments go before the caller's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::term {

struct ResolvedProgram {
  std::string program;
  std::vector<std::string> leading_args;
  bool operator==(const ResolvedProgram&) const = default;
};

// A text with a '/' is taken as it is; a bare name is searched on PATH for an
// executable regular file. Scripts meant for cmd.exe or PowerShell (.bat, .cmd,
// .ps1) are run with /bin/sh. Never fails: an unknown name comes back unchanged and
// the start reports the failure.
ResolvedProgram resolve_windows_program(std::string_view program);

namespace winprog {
// The text before the last '/', possibly empty; none when there is no '/'.
std::optional<std::string> parent_dir(std::string_view program);
// PATH split at ':'; an empty entry stands for the current directory.
std::vector<std::string> path_dirs();
}  // namespace winprog

}  // namespace qel::term
