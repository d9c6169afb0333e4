// One lock per git worktree, so that two processes never stage or commit in the same
// worktree at once: qel-wt-locks/<16 hex>.lock inside the repository directory, named
// after the worktree's canonical path lower-cased, so that every spelling of one
// directory shares a lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/fs/flock.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::wtlock {

using WorktreeLock = platform::FileLock;

// The first 8 bytes of the SHA-256 of the worktree's key text, in hex.
std::string hex_prefix(const std::filesystem::path& worktree);
std::filesystem::path lock_path(const std::filesystem::path& repo, const std::filesystem::path& worktree);

// QEL_TEST_WT_LOCK_WAIT_MS as whole milliseconds when set and valid, else 10 seconds.
std::chrono::milliseconds test_wait_override();

// Takes the worktree's lock, retrying while another holder has it until `wait` has
// passed; then a TimedOut error "WORKTREE_LOCK_TIMEOUT: ...".
qel::Result<WorktreeLock, platform::IoError> acquire(const std::filesystem::path& repo,
                                                     const std::filesystem::path& worktree,
                                                     std::chrono::milliseconds wait);
inline void release(WorktreeLock& lock) { lock.release(); }

}  // namespace qel::store::wtlock
