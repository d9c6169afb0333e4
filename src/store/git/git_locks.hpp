// Stale git lock files: a git process killed mid-operation leaves index.lock,
// config.lock, ref locks and the like behind, and every later git command on that
// repository then refuses to run.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace qel::store::git_locks {

// Removes the "*.lock" files under the repository directory (its worktrees'
// directories included) that are at least `min_age` old; returns those removed.
// Younger files and entries that cannot be read are left alone; never fails as a
// whole. Symbolic links are not followed.
std::vector<std::filesystem::path> sweep_stale(const std::filesystem::path& repo, std::chrono::seconds min_age);

}  // namespace qel::store::git_locks
