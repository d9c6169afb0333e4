// The context store: every endpoint's and project's standing context as plain files in
// git worktrees under `tracked` in the state home, all backed by one bare repository
// (tracked/.seed.git) so that every change is a commit and the branches can travel to
// other nodes. An endpoint owns branch "a-<id>" checked out at agents/<id> (live-role.md,
// live-context.md, monics); a project owns "p-<key>" at projects/<key>, with one
// <id>/project-context.md per endpoint that works on it. The store is opened afresh for
// every operation and keeps nothing between calls.
//
// A state home whose tracked directory was one plain repository keeps its files where
// they were, so the path readers still find them; a directory that is not a worktree is
// never overwritten, and the first write to it reports git's refusal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/context/contextmeta.hpp"
#include "store/trust/trust_unions.hpp"

namespace qel::store::contextstore {

using Path = std::filesystem::path;
using platform::IoError;
template <class T>
using StoreResult = qel::Result<T, IoError>;

struct ContextStore {
  Path root;  // the tracked directory
  Path seed;  // root/.seed.git, the bare repository of every context branch
};

// The bare repository made when missing; nothing else is created.
StoreResult<ContextStore> open();
StoreResult<ContextStore> open_at(const Path& root);

// <dir>/.seed.git.
Path seed_git_dir(const Path& dir);
// "a-" + id.
std::string agent_branch(std::string_view id);
std::string project_branch(std::string_view key);
// InvalidInput with the id rule's message.
StoreResult<void> check_id(std::string_view id);

// The files' paths with their worktree (and, for a project, the endpoint's directory in
// it) in place; the files themselves are neither created nor read.
StoreResult<Path> live_role_file(const ContextStore& store, std::string_view id);
StoreResult<Path> live_context_file(const ContextStore& store, std::string_view id);
StoreResult<Path> project_context_file(const ContextStore& store, std::string_view project, std::string_view id);
// The same paths, computed only, for readers that must create nothing.
Path agent_dir(const Path& root, std::string_view id);
Path live_role_path(const Path& root, std::string_view id);
Path live_context_path(const Path& root, std::string_view id);
Path project_context_path(const Path& root, std::string_view project, std::string_view id);

// Everything that changed in the worktree, as one commit: its id, or none when nothing
// changed. The worktree must exist. A project commit records a global invalidation.
StoreResult<std::optional<std::string>> commit_agent_change(const ContextStore& store, std::string_view id,
                                                            std::string_view message);
StoreResult<std::optional<std::string>> commit_project_change(const ContextStore& store, std::string_view project,
                                                              std::string_view message);

// Conflict copies in a worktree's .conflicts: <flat>.<8 hex of sha256>.md, where flat
// is the worktree-relative path with '/' and '\\' made '_'.
std::string flat_path(std::string_view rel);
// The copies (of `rel` only, when given), full paths ascending; empty when unreadable.
std::vector<Path> list_conflict_copies(const Path& worktree, const std::optional<std::string>& rel);
// Writes the copy when it is not there yet and commits the worktree; the copy's path.
StoreResult<Path> write_conflict_copy(const ContextStore& store, const Path& worktree, std::string_view rel,
                                      std::string_view content);

// Drops an invalidation record into <root's parent>/index/invalidations; best effort.
void invalidate(const Path& root, const InvalScope& scope);

// Copies the files of branch a-<source> that `keep` accepts into agents/<target> as one
// commit; the copied paths in git's order (empty: nothing created, nothing committed).
StoreResult<std::vector<std::string>> copy_agent_files(const ContextStore& store, std::string_view source,
                                                       std::string_view target,
                                                       const std::function<bool(std::string_view)>& keep,
                                                       std::string_view message);
// A one-time copy of the source's context (never its conflict copies) and of its
// project context files; AlreadyExists when the target has a branch.
StoreResult<void> fork_agent_context(const ContextStore& store, std::string_view source, std::string_view target);
StoreResult<void> remove_agent_context(const ContextStore& store, std::string_view id);
StoreResult<void> rename_agent_context(const ContextStore& store, std::string_view old_id, std::string_view new_id);

// The endpoint's live-role.md; a fixed role for the engine room.
std::optional<std::string> read_live_role(const Path& root, std::string_view id);

// The node's context epoch counter advanced by one, durably.
qel::Result<std::uint64_t, std::string> next_epoch();

}  // namespace qel::store::contextstore
