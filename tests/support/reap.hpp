// Ending the processes a test started: its own children, and every process that
// carries a test home in its environment (daemons started on their own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/process.hpp"

namespace qel::test {

// Kills and reaps a child of this process, when there is one.
void kill_and_reap(std::optional<platform::ChildProcess>& child);

// Asks a daemon started in a process group of its own to stop (SIGTERM), kills the group
// if it has not ended within `bound`, then kills whatever it left in the group.
void stop_daemon_group(std::optional<platform::ChildProcess>& child, std::chrono::milliseconds bound);

// Every live process (zombies and this one excepted) whose environment holds the
// entry `entry` ("QEL_HOME=/tmp/...").
std::vector<pid_t> processes_with_env(const std::string& entry);

// Kills those processes, up to `rounds` times for those started meanwhile.
void kill_processes_with_env(const std::string& entry, int rounds = 3);

// Stops whatever serves the state home `home` (a daemon that a `qel` run by the test
// started on its own): `<qel> node stop --force` with the test's environment, then,
// once `bound` has passed, kills every process still carrying the home.
void stop_daemons_of_home(const std::filesystem::path& qel, const std::filesystem::path& home,
                          std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace qel::test
