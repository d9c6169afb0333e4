// Killing a whole process tree: the process, every descendant found through /proc,
// and the process group it leads. Processes are stopped first so that none can fork
// a new child between the listing and the kill.
//
// A descendant that moved into a session of its own and whose parent already died is
// out of reach (there is no kill-on-close job on Linux): a known limit.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::platform::proctree {

// Every live descendant of `pid` in one snapshot, breadth first.
std::vector<std::uint32_t> descendants(std::uint32_t pid);

// SIGKILL to `pid`, its descendants and, when it leads one, its process group.
// Pid 0 (and 1) does nothing. The outcome is not reported: callers check liveness.
void kill_tree(std::uint32_t pid);

}  // namespace qel::platform::proctree
