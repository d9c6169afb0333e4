// Stale git lock files: a git process killed mid-operation leaves an empty
// index.lock behind, and every later git command on that worktree then refuses to
// run.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace qel::store::git_locks {

// Removes the repository's own index.lock and each worktree's index.lock (under
// `worktrees/*`) when it is empty and at least `min_age` old; returns those removed.
// Other lock files (packed-refs, refs, config, worktree locks) may belong to a live
// git process and are never touched; nor are non-empty, young or future-dated
// files. Entries that cannot be read are skipped; never fails as a whole.
std::vector<std::filesystem::path> sweep_stale(const std::filesystem::path& repo, std::chrono::seconds min_age);

}  // namespace qel::store::git_locks
