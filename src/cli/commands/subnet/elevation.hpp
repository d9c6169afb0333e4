// The elevation requirement of the commands that change or reveal this machine's
// trust material: the test (euid 0), the relaunch of the same command through sudo,
// the refusal text with its re-run command, and handing what an elevated run wrote
// back to the owner of the state home.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

enum class Elevation : std::uint8_t { Elevated, NotElevated, Unknown };

// Made afresh at every call; nothing is cached.
Elevation elevation_state();
bool is_elevated();

// The running executable's path when it can be read and is valid UTF-8, else "qel".
std::string current_exe_text();
inline std::string current_exe_name() { return current_exe_text(); }
// This process's arguments after the program name, as the kernel recorded them.
std::vector<std::string> process_args();

// Unchanged when not empty and made only of ASCII letters, digits and - _ . / : @ = + ,
// else in single quotes, each single quote inside written '\''.
std::string shell_quote(std::string_view text);
// "run as administrator:\n  " + the program and arguments, each shell-quoted.
std::string rerun_command_text(std::string_view program, const std::vector<std::string>& args);
// The refusal: `line`, "re-run elevated:", then the indented re-run command of this
// process's own command line.
std::string elevation_hint(std::string_view line);
inline std::string elevation_rerun_text(std::string_view line) { return elevation_hint(line); }

// What the relaunch decision looks at.
struct RelaunchFacts {
  bool stdin_terminal = false;
  bool stderr_terminal = false;
  bool elevated = false;
  std::optional<std::string> sudo;  // its path, when it is on PATH
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> keep;  // QEL_HOME, HOME and XDG_RUNTIME_DIR, when set
};
// The command line of the elevated copy, or none when no relaunch is to be tried.
// The copy runs `env` under sudo so that the same state home is used whatever sudo's
// own environment policy.
std::optional<std::vector<std::string>> relaunch_command(const RelaunchFacts& facts);
RelaunchFacts current_relaunch_facts(const std::vector<std::string>& args);

// True when an elevated copy ran with these arguments (sudo accepted the user); it
// prints one line first. False, silently, when no relaunch was possible or sudo
// refused.
bool relaunch_elevated(const std::vector<std::string>& args);
bool relaunch_self_elevated();
inline bool relaunch_elevated_with_args() { return relaunch_self_elevated(); }

// The gate of create, show-code, leave, prune and revoke: none to go on; else the
// exit code (0 when an elevated copy did the work, 3 after the refusal was printed).
std::optional<int> elevation_gate(std::string_view line);
// Join's two-stage gate: tests only when `late` differs from `code_given`.
std::optional<int> require_elevation(bool late, bool code_given);
inline constexpr std::string_view join_elevation_line =
    "ELEVATION_REQUIRED: joining a subnet enrolls this machine into its trust fabric — re-run elevated (run as "
    "administrator / root)";
// "ELEVATION_REQUIRED: {action} mutates this machine's trust material — re-run elevated (...)".
std::string mutation_elevation_line(std::string_view action);

// Elevated and running as the copy that relaunch_elevated started: asks for Enter
// before the command ends. Otherwise returns at once.
void hold_elevated_window();

// When this process is elevated and the state home belongs to another user, every
// file and directory under it that this uid owns is given to that user, so that the
// user's own daemon can read what was written. A no-op otherwise. Best effort.
void give_home_to_owner();
void give_tree_to_owner(const std::string& root);

}  // namespace qel::cli
