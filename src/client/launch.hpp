// Starting the background daemon so that it outlives the command, its terminal and
// the terminal's session (the launch ladder), and the process primitives that the
// service host and shell spawning share: detached children, children in a teardown
// group of their own, and killing such a child with its tree.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"
#include "platform/result.hpp"

namespace qel::client::launch {

enum class LaunchRung : std::uint8_t { Wmi = 0, Schtasks = 1, Breakaway = 2, InJob = 3 };
// "WMI", "SCHTASKS", "BREAKAWAY", "IN_JOB".
std::string_view rung_name(LaunchRung r);

// Four slots: WMI, SCHTASKS, BREAKAWAY, IN_JOB, or one rung four times when
// QEL_FORCE_LAUNCH_RUNG is exactly "wmi", "schtasks", "breakaway" or "injob".
std::array<LaunchRung, 4> rung_slots();

// Appends one argument, quoted the way a command-line splitter undoes it.
std::string append_quoted_arg(std::string line, std::string_view arg);
// "cmd.exe /c " + `set "N=V" & ` for each QEL_ variable without a double quote +
// `start "" /b ` + the quoted program and arguments. Kept for the rungs that start
// through another program; no rung on this platform uses it.
std::string build_detached_command_line(const std::string& exe, const std::vector<std::string>& args);

// The variables a background daemon must not inherit from the command that started
// it: a hosted session's identity and its link token, and test switches of sessions.
const std::vector<std::string>& session_identity_vars();
// Removes those variables from this process's environment.
void scrub_identity_env();

// Starts `exe daemon run --detached` through the first rung that works and reports
// the rung on standard error ("DAEMON_LAUNCH_VIA_{RUNG}: pid {p}"). The error is the
// last rung's.
qel::Result<void, platform::IoError> run_ladder();
// Only the qel executable starts daemons from its own image; any other program that
// links this library (a test binary, say) would launch a copy of itself instead.
void allow_self_launch();
// The same with the executable given (tests).
qel::Result<void, platform::IoError> run_ladder_with(const std::string& exe);

// A child started apart from the caller: its pid, its teardown group (the child leads
// it) when it has one, and the handle when the caller is its parent.
struct DetachedChild {
  pid_t pid = -1;
  std::optional<pid_t> group;
  std::optional<platform::ChildProcess> process;
};

// No window exists here; the child gets a session of its own, the null device for
// standard input, `out_fd` (or the null device) for standard output and error, and
// only those. With `breakaway` it is not the caller's child either. Environment:
// `remove` then `set`, ordered by name when either is given.
qel::Result<DetachedChild, platform::IoError> create_detached_process(
    const std::string& program, const std::vector<std::string>& args, bool breakaway,
    const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove,
    std::optional<int> out_fd);

// A service or shell child that leads a process group of its own, so that a later
// kill_tree reaches everything it starts. A child that could not be given its group
// runs without one after "SERVICE_JOB_UNAVAILABLE: ...".
qel::Result<DetachedChild, platform::IoError> spawn_in_teardown_job(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove,
    std::optional<int> out_fd);

// Kills the group (when there is one), then the process. A group kill the system
// refuses is reported as "SERVICE_TREE_KILL_INCOMPLETE: ..." after the process kill.
void kill_tree(DetachedChild& child);

}  // namespace qel::client::launch
