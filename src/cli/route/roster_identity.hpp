// Which endpoint the calling process belongs to, from the environment, the perches
// and the process tree, without asking the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::cli::roster {

// In order: the perch whose session_id is VUN_SESSION_ID (nested perches included);
// QEL_AGENT_ID as given; QEL_ENDPOINT_ID when its info.json reads; the ancestry scan.
std::optional<std::string> roster_identity();

// The ancestry step alone: the first ancestor (parent first) that exactly one
// top-level perch records as its pid or parent_pid. Two or more perches on one
// ancestor print SELF_DETECT_AMBIGUOUS once per process and give none.
std::optional<std::string> scan_perches();

// The current process's ancestors, parent first: stops at pid 0, at a repeat, at a
// parent that cannot be read, or after 40.
std::vector<std::uint32_t> ancestor_pids();

}  // namespace qel::cli::roster
