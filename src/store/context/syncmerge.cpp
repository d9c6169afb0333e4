/*
 * Merges a fetched commit into a context branch file by file, using the version vectors in the
 * file headers. merge_fetched first settles the cases that need no comparison: a branch that is
 * new here, the same commit, or one already contained in the local head. Otherwise it sorts the
 * fetched files into writes, kept and clashes without changing any of them, stores the conflict
 * copies, and then either fast-forwards or writes the files and commits a merge. The outcome it
 * returns lists what happened to the paths.
 */
#include "store/context/syncmerge.hpp"

#include <algorithm>
#include <set>

#include "platform/fs/fs.hpp"
#include "proto/text.hpp"
#include "store/git/git.hpp"

namespace qel::store::syncmerge {

namespace fs = std::filesystem;
using contextstore::ContextStore;
using Vector = contextmeta::VersionVector;
using contextmeta::VectorOrder;
using platform::IoError;

namespace {

constexpr std::string_view conflicts_prefix = ".conflicts/";

// Content whose header does not parse gets an empty vector, so it still takes part in the
// comparisons instead of stopping the merge.
Vector vector_of(std::string_view content) {
  auto h = contextmeta::parse_header(proto::text::to_valid_utf8(content));
  return h ? h->vector : Vector{};
}

std::optional<std::string> read_local(const fs::path& file) {
  auto r = platform::fs::read_file(file);
  if (!r) return std::nullopt;
  return std::move(*r);
}

struct Scheduled {
  std::string path;
  std::string content;
};

}  // namespace

std::optional<contextstore::Path> context_dir_for_branch(const contextstore::Path& root, std::string_view branch) {
  if (branch.size() < 2) return std::nullopt;
  if (branch.starts_with("a-")) return root / "agents" / std::string(branch.substr(2));
  if (branch.starts_with("p-")) return root / "projects" / std::string(branch.substr(2));
  return std::nullopt;
}

// The dot after the flat form keeps a base "a" from claiming a copy named "ab.x", which begins
// with "a" but not with "a.".
std::optional<std::string> find_conflict_base(std::string_view copy, const std::vector<std::string>& paths) {
  auto slash = copy.find('/');
  const std::string_view name = slash == std::string_view::npos ? copy : copy.substr(slash + 1);
  for (const auto& p : paths)
    if (name.starts_with(contextstore::flat_path(p) + ".")) return p;
  return std::nullopt;
}

qel::Result<MergeOutcome, IoError> merge_fetched(const ContextStore& store, std::string_view branch,
                                                 std::string_view fetched) {
  auto wt_dir = context_dir_for_branch(store.root, branch);
  if (!wt_dir)
    return std::unexpected(platform::io_error(platform::IoKind::InvalidInput,
                                              "not a context branch: " + std::string(branch)));
  const fs::path& wt = *wt_dir;
  MergeOutcome out;
  out.branch = std::string(branch);

  QEL_TRY(head, git::branch_head(store.seed, branch));
  if (!head) {
    // With no local branch there is nothing to compare: the branch is created at the fetched
    // commit before its worktree, and the whole fetched tree is reported as updated.
    QEL_TRY_VOID(git::create_branch(store.seed, branch, fetched));
    QEL_TRY_VOID(git::ensure_worktree(store.seed, branch, wt));
    QEL_TRY(files, git::list_tree_files(store.seed, fetched));
    out.updated = std::move(files);
    out.created = true;
    return out;
  }
  // Comes before the early returns below, so the worktree is ensured even when there is nothing to
  // merge. The comparisons further down read local content from its files, not from the head
  // commit.
  QEL_TRY_VOID(git::ensure_worktree(store.seed, branch, wt));
  if (*head == fetched) return out;
  QEL_TRY(behind, git::is_ancestor(store.seed, fetched, *head));
  if (behind) return out;

  QEL_TRY(theirs, git::list_tree_files(store.seed, fetched));
  QEL_TRY(ours, git::list_tree_files(store.seed, *head));
  // The set yields the ascending, duplicate-free list find_conflict_base expects. Local conflict
  // copies are left out because they are not bases.
  std::set<std::string> path_set(theirs.begin(), theirs.end());
  for (const auto& p : ours)
    if (!p.starts_with(".conflicts")) path_set.insert(p);
  const std::vector<std::string> all(path_set.begin(), path_set.end());

  // Decisions are collected before any file is touched. Each comparison therefore sees the local
  // state before the merge, and the fast-forward test below knows about every kept or clashing
  // file.
  std::vector<Scheduled> writes, clashes;
  for (const auto& p : theirs) {
    QEL_TRY(shown, git::show_file(store.seed, fetched, p));
    std::string f = shown.value_or(std::string());
    auto l = read_local(wt / p);
    if (p.starts_with(conflicts_prefix)) {
      // A conflict copy already present under this path stays as it is and is not reported.
      if (l) continue;
      bool covered = false;
      if (auto base = find_conflict_base(p, all))
        if (auto b = read_local(wt / *base)) {
          auto bh = contextmeta::parse_header(proto::text::to_valid_utf8(*b));
          if (bh) {
            // If the local base file is equal to or newer than the incoming copy, that clash is
            // already settled here and the copy is not brought back. A base at {a:3, b:2} covers a
            // copy at {a:2, b:2}, but not one at {a:2, b:3}.
            auto order = contextmeta::compare_vectors(bh->vector, vector_of(f));
            covered = order == VectorOrder::Equal || order == VectorOrder::FirstNewer;
          }
        }
      if (covered) out.kept.push_back(p);
      else writes.push_back({p, std::move(f)});
      continue;
    }
    if (!l) {
      writes.push_back({p, std::move(f)});
      continue;
    }
    if (*l == f) continue;
    switch (contextmeta::compare_vectors(vector_of(*l), vector_of(f))) {
      case VectorOrder::SecondNewer: writes.push_back({p, std::move(f)}); break;
      case VectorOrder::FirstNewer: out.kept.push_back(p); break;
      // Identical bytes were skipped above, so equal vectors here mean two different texts
      // claiming one version. Neither can be preferred, and they are handled like concurrent
      // edits.
      case VectorOrder::Equal:
      case VectorOrder::Concurrent: clashes.push_back({p, std::move(f)}); break;
    }
  }

  for (const auto& c : clashes) {
    QEL_TRY_VOID(contextstore::write_conflict_copy(store, wt, c.path, c.content));
    out.conflicts.push_back(c.path);
  }

  // A fast-forward takes the fetched tree as a whole, so a single kept or clashing path rules it
  // out. When it is used, git updates the files and `writes` only supplies the paths to report.
  if (out.kept.empty() && out.conflicts.empty()) {
    QEL_TRY(ahead, git::is_ancestor(store.seed, *head, fetched));
    if (ahead) {
      QEL_TRY_VOID(git::merge_ff_only(store.seed, wt, fetched));
      for (const auto& w : writes) out.updated.push_back(w.path);
      return out;
    }
  }

  for (const auto& w : writes) {
    const fs::path file = wt / w.path;
    QEL_TRY_VOID(platform::fs::create_dirs(file.parent_path()));
    QEL_TRY_VOID(platform::fs::write_file_atomic(file, w.content, false));
    out.updated.push_back(w.path);
    if (w.path.starts_with(".conflicts")) continue;
    const Vector fv = vector_of(w.content);
    // A fetched version strictly newer than a conflict copy of the same file supersedes it, so the
    // copy is removed. Copies with an equal or concurrent vector stay.
    for (const auto& copy : contextstore::list_conflict_copies(wt, w.path)) {
      auto text = read_local(copy);
      if (!text) continue;
      if (contextmeta::compare_vectors(fv, vector_of(*text)) == VectorOrder::FirstNewer)
        QEL_TRY_VOID(platform::fs::remove_file(copy));
    }
  }

  const std::string short_id(fetched.substr(0, std::min<std::size_t>(8, fetched.size())));
  // Also reached with nothing written, for example when the only differing file was kept because
  // the local version is newer.
  QEL_TRY(commit, git::commit_merge(store.seed, wt, fetched, "sync merge " + std::string(branch) + " <- " + short_id));
  out.merge_commit = std::move(commit);
  return out;
}

std::vector<std::string> without_conflict_copies(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (!p.starts_with(".conflicts")) out.push_back(p);
  return out;
}

}  // namespace qel::store::syncmerge
