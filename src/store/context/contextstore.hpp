// The context store: an endpoint's durable Markdown context under `tracked` in the
// state home (agents/<id>/..., projects/<key>/<id>/...), versioned in a git worktree,
// each file opened by a one-line header that says who wrote it and when, and the
// endpoint's digest.log of context records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

#include "platform/result.hpp"

namespace qel::store::contextstore {

using Path = std::filesystem::path;
using Vector = std::map<std::string, std::uint64_t>;  // node id hex -> epoch

enum class Source { Direct, Llm };

struct ContextHeader {
  Source source = Source::Direct;
  std::uint64_t routed_at_ms = 0;
  std::optional<std::string> node;
  Vector vector;
  bool operator==(const ContextHeader&) const = default;
};

struct ContextStore {
  Path root;  // the tracked directory
  Path seed;  // the bare repository of the context branches, root/.seed.git
};

// Creates the tracked directory and its repository when missing.
qel::Result<ContextStore, std::string> open();
qel::Result<ContextStore, std::string> open_at(const Path& root);

// <dir>/.seed.git.
Path seed_git_dir(const Path& dir);
// The store of context branches ("a-" + endpoint id, "p-" + project key) under `root`:
// its bare repository made when missing. Worktrees live at root/agents/<id> and
// root/projects/<key>.
qel::Result<ContextStore, platform::IoError> open_seed_at(const Path& root);
qel::Result<ContextStore, platform::IoError> open_seed();

// Conflict copies in a worktree's .conflicts: <flat>.<8 hex of sha256>.md, where flat
// is the worktree-relative path with '/' and '\\' made '_'.
std::string flat_path(std::string_view rel);
// The copies (of `rel` only, when given), full paths ascending; empty when unreadable.
std::vector<Path> list_conflict_copies(const Path& worktree, const std::optional<std::string>& rel);
// Writes the copy when it is not there yet and commits the worktree; the copy's path.
qel::Result<Path, platform::IoError> write_conflict_copy(const ContextStore& store, const Path& worktree,
                                                         std::string_view rel, std::string_view content);

Path live_context_path(const Path& tracked, std::string_view endpoint);
Path project_context_path(const Path& tracked, std::string_view project_key, std::string_view endpoint);
qel::Result<Path, std::string> live_context_file(const ContextStore& store, std::string_view endpoint);
qel::Result<Path, std::string> project_context_file(const ContextStore& store, std::string_view project_key,
                                                    std::string_view endpoint);

// The endpoint's live-role.md; a fixed role for the engine room.
std::optional<std::string> read_live_role(const Path& tracked, std::string_view endpoint);

std::optional<ContextHeader> parse_header(std::string_view text);
std::string render_header(const ContextHeader& h);
void vector_raise(Vector& v, const std::string& node, std::uint64_t epoch);
enum class VectorOrder { Equal, FirstNewer, SecondNewer, Concurrent };
// A key the other side lacks counts as newer, even at 0.
VectorOrder compare_vectors(const Vector& first, const Vector& second);
void vector_merge(Vector& into, const Vector& from);

// One compact JSON line {context_kind, body, ts} appended to digest.log in `dir`.
qel::Result<void, std::string> append_digest_log(const Path& dir, std::string_view kind, std::string_view body,
                                                 std::string_view ts);

// Commits what changed under agents/<endpoint> (or projects/<key>); the commit id, or
// none when nothing changed.
qel::Result<std::optional<std::string>, std::string> commit_agent_change(const ContextStore& store,
                                                                         std::string_view endpoint,
                                                                         std::string_view message);
qel::Result<std::optional<std::string>, std::string> commit_project_change(const ContextStore& store,
                                                                           std::string_view project_key,
                                                                           std::string_view message);

// The node's context epoch counter advanced by one, durably.
qel::Result<std::uint64_t, std::string> next_epoch();

}  // namespace qel::store::contextstore
