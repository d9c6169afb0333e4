/*
 * Keeps the role and context files of agents and projects in git: one bare seed repository, with a
 * branch and a worktree for each agent and each project. The file functions check the id, make
 * sure of the worktree and return a path; the caller writes there and then calls the matching
 * commit function. Fork, remove and rename treat the agent's own branch first, then the project
 * worktrees that hold a directory of its name, and finish by leaving invalidation notes. An error
 * ends such an operation at once, and the steps already done stay done.
 */
#include "store/context/contextstore.hpp"

#include <unistd.h>

#include <algorithm>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "platform/decimal.hpp"
#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/context/engine_room.hpp"
#include "store/context/engine_room_briefing.hpp"
#include "store/context/invalidation.hpp"
#include "store/git/git.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/epoch.hpp"
#include "store/util/util.hpp"

namespace qel::store::contextstore {

namespace {

namespace fs = std::filesystem;


// The error_code overload makes a failed check read as absent instead of throwing.
bool present_at(const Path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Path projects_dir(const Path& root) { return root / "projects"; }
Path project_dir(const Path& root, std::string_view project) { return projects_dir(root) / std::string(project); }

// The project worktrees (entries of projects/ that hold ".git" and `inner`), in the
// order the directory yields them; none when projects/ cannot be read.
std::vector<Path> project_worktrees_holding(const Path& root, const Path& inner) {
  std::vector<Path> out;
  std::error_code ec;
  fs::directory_iterator it(projects_dir(root), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // An error while walking ends the list early, and the entries found so far are still returned.
    if (ec) break;
    if (present_at(it->path() / ".git") && present_at(it->path() / inner)) out.push_back(it->path());
  }
  return out;
}

IoError already_exists(const std::string& branch) {
  return platform::io_error(platform::IoKind::AlreadyExists, "context branch already exists: " + branch);
}

}  // namespace

StoreResult<ContextStore> open_at(const Path& root) {
  // The seed has to exist before anything else, because every branch and worktree call runs
  // against it.
  QEL_TRY(seed, git::ensure_bare_repo(seed_git_dir(root)));
  return ContextStore{root, seed};
}

StoreResult<ContextStore> open() { return open_at(perch::home_dir() / "tracked"); }

Path seed_git_dir(const Path& dir) { return dir / ".seed.git"; }

// The prefixes keep agents and projects apart in the one repository: id "x" is "a-x" as an agent
// and "p-x" as a project.
std::string agent_branch(std::string_view id) { return "a-" + std::string(id); }
std::string project_branch(std::string_view key) { return "p-" + std::string(key); }

// Ids go into paths and branch names as they stand, so this check comes before either is used on
// disk. The path builders below do not check for themselves.
StoreResult<void> check_id(std::string_view id) {
  if (auto ok = proto::identity::check_endpoint_id(id); !ok)
    return std::unexpected(
        platform::io_error(platform::IoKind::InvalidInput, proto::identity::fmt_id_error(ok.error())));
  return {};
}

Path agent_dir(const Path& root, std::string_view id) { return root / "agents" / std::string(id); }
Path live_role_path(const Path& root, std::string_view id) { return agent_dir(root, id) / "live-role.md"; }
Path live_context_path(const Path& root, std::string_view id) { return agent_dir(root, id) / "live-context.md"; }
// All agents of a project share its one worktree, each with a subdirectory named after its id.
Path project_context_path(const Path& root, std::string_view project, std::string_view id) {
  return project_dir(root, project) / std::string(id) / "project-context.md";
}

namespace {

// The worktree of `branch` at `dir`. A directory already there that is no worktree holds
// context files an older build wrote in place: it is set aside while the worktree is
// made, and its files are put back into it (the branch's own files win), so the next
// commit carries them instead of the first write failing.
StoreResult<void> worktree_at(const ContextStore& store, const std::string& branch, const Path& dir) {
  std::error_code ec;
  // A linked worktree has ".git" as a file, not a directory, so only its existence is tested. A
  // missing directory also takes this direct way, as there is nothing to adopt.
  if (fs::exists(dir / ".git", ec) || !fs::is_directory(dir, ec))
    return git::ensure_worktree(store.seed, branch, dir);
  // A sibling name lets the rename stay within one parent directory, and the process id keeps two
  // processes from picking the same one: "agents/bob" becomes "agents/bob.adopt-42" in process 42.
  const Path aside = dir.parent_path() / (dir.filename().string() + ".adopt-" + std::to_string(::getpid()));
  fs::rename(dir, aside, ec);
  if (ec) return std::unexpected(platform::from_errno(ec.value()));
  if (auto made = git::ensure_worktree(store.seed, branch, dir); !made) {
    // Whatever git left at dir is removed first, because a rename onto a directory that is not
    // empty fails. The separate error code keeps the undo steps from touching the git error that
    // is returned.
    std::error_code back;
    fs::remove_all(dir, back);
    fs::rename(aside, dir, back);
    return made;
  }
  // The walk yields a directory before its contents, so the target directory is there by the time
  // its files are copied.
  for (auto it = fs::recursive_directory_iterator(aside, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const Path rel = fs::relative(it->path(), aside, ec);
    if (ec) break;
    const Path to = dir / rel;
    if (it->is_directory(ec)) {
      fs::create_directories(to, ec);
    } else if (!fs::exists(to, ec)) {
      fs::copy_file(it->path(), to, ec);
    }
    if (ec) break;
  }
  // The set-aside directory is deleted only after every copy succeeded; on an error the original
  // files are still in it.
  if (ec) return std::unexpected(platform::from_errno(ec.value()));
  fs::remove_all(aside, ec);
  return {};
}

// The worktree is made at the parent of path, so path must lie directly in the agent's directory,
// as the live role and live context do.
StoreResult<Path> agent_file(const ContextStore& store, std::string_view id, const Path& path) {
  QEL_TRY_VOID(check_id(id));
  QEL_TRY_VOID(worktree_at(store, agent_branch(id), path.parent_path()));
  return path;
}

}  // namespace

StoreResult<Path> live_role_file(const ContextStore& store, std::string_view id) {
  return agent_file(store, id, live_role_path(store.root, id));
}

StoreResult<Path> live_context_file(const ContextStore& store, std::string_view id) {
  return agent_file(store, id, live_context_path(store.root, id));
}

StoreResult<Path> project_context_file(const ContextStore& store, std::string_view project, std::string_view id) {
  QEL_TRY_VOID(check_id(project));
  QEL_TRY_VOID(check_id(id));
  const Path path = project_context_path(store.root, project, id);
  // The worktree must come before the subdirectory. Making the subdirectory first would create the
  // project directory as a plain one, which worktree_at would then have to set aside and adopt.
  QEL_TRY_VOID(worktree_at(store, project_branch(project), project_dir(store.root, project)));
  QEL_TRY_VOID(platform::fs::create_dirs(path.parent_path()));
  return path;
}

StoreResult<std::optional<std::string>> commit_agent_change(const ContextStore& store, std::string_view id,
                                                            std::string_view message) {
  QEL_TRY_VOID(check_id(id));
  return git::commit_paths(store.seed, agent_dir(store.root, id), {}, message);
}

StoreResult<std::optional<std::string>> commit_project_change(const ContextStore& store, std::string_view project,
                                                              std::string_view message) {
  QEL_TRY_VOID(check_id(project));
  QEL_TRY(commit, git::commit_paths(store.seed, project_dir(store.root, project), {}, message));
  // The note is written only when a commit was made, so a call that found nothing to commit leaves
  // none. commit_agent_change writes no note at all.
  if (commit) invalidate(store.root, InvalScope::Global{});
  return commit;
}

// Turns a relative path into a single file name: "notes/a.md" becomes "notes_a.md".
std::string flat_path(std::string_view rel) {
  std::string out(rel);
  for (auto& c : out)
    if (c == '/' || c == '\\') c = '_';
  return out;
}

std::vector<Path> list_conflict_copies(const Path& worktree, const std::optional<std::string>& rel) {
  std::vector<Path> out;
  std::error_code ec;
  fs::directory_iterator it(worktree / ".conflicts", ec), end;
  if (ec) return out;
  // The closing dot ends the name, so "a.md" finds "a.md.<hash>.md" but not "a.mdx.<hash>.md".
  // Without rel the prefix is empty and every entry matches.
  const std::string prefix = rel ? flat_path(*rel) + "." : std::string();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (proto::text::to_valid_utf8(it->path().filename().string()).starts_with(prefix)) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting gives the same list for the same entries.
  std::sort(out.begin(), out.end());
  return out;
}

StoreResult<Path> write_conflict_copy(const ContextStore& store, const Path& worktree, std::string_view rel,
                                      std::string_view content) {
  const Path dir = worktree / ".conflicts";
  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  // The name carries the first 4 digest bytes as 8 hex digits, so the same content for the same
  // path gets the same name and is written once. The digest covers the content as given, before
  // the UTF-8 conversion.
  const auto digest = crypto::sha256(content);
  const std::string name =
      flat_path(rel) + "." + crypto::hex::lower(std::span<const std::uint8_t>(digest.data(), 4)) + ".md";
  if (!present_at(dir / name))
    QEL_TRY_VOID(platform::fs::write_file_atomic(dir / name, proto::text::to_valid_utf8(content), false));
  // Runs even when the file was already there, so a copy whose earlier commit failed can still be
  // committed.
  QEL_TRY_VOID(git::commit_paths(store.seed, worktree, {}, "conflict: " + std::string(rel) + " (" + name + ")"));
  return dir / name;
}

// The notes live beside the root, not in it: root "/h/tracked" gives "/h/index/invalidations". A
// failed write is dropped, since the change it announces has already been made.
void invalidate(const Path& root, const InvalScope& scope) {
  if (!root.has_parent_path()) return;
  (void)syncmerge::write_invalidation(root.parent_path() / "index" / "invalidations", scope);
}

// Copies from the source's branch, not from its worktree, so edits not yet committed there are
// left out. When the branch is missing or keep refuses every file, the result is empty and no
// worktree is made for the target.
StoreResult<std::vector<std::string>> copy_agent_files(const ContextStore& store, std::string_view source,
                                                       std::string_view target,
                                                       const std::function<bool(std::string_view)>& keep,
                                                       std::string_view message) {
  QEL_TRY_VOID(check_id(source));
  QEL_TRY_VOID(check_id(target));
  const std::string from = agent_branch(source);
  QEL_TRY(present, git::has_branch(store.seed, from));
  if (!present) return std::vector<std::string>{};
  QEL_TRY(files, git::list_tree_files(store.seed, from));
  std::erase_if(files, [&](const std::string& f) { return !keep(f); });
  if (files.empty()) return std::vector<std::string>{};
  const Path wt = agent_dir(store.root, target);
  QEL_TRY_VOID(git::ensure_worktree(store.seed, agent_branch(target), wt));
  std::vector<std::string> copied;
  for (const auto& file : files) {
    QEL_TRY(content, git::show_file(store.seed, from, file));
    // A file the branch does not yield is passed over and does not appear in the returned list.
    if (!content) continue;
    Path dest = wt;
    // Tree paths use "/", so the destination is built one component at a time: "a/b.md" becomes
    // wt, "a", "b.md". Without a further slash substr takes the whole rest, which is the last
    // component.
    for (std::string_view rest = file;;) {
      const auto slash = rest.find('/');
      dest /= std::string(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    QEL_TRY_VOID(platform::fs::create_dirs(dest.parent_path()));
    QEL_TRY_VOID(platform::fs::write_file_atomic(dest, *content, false));
    copied.push_back(file);
  }
  QEL_TRY_VOID(commit_agent_change(store, target, message));
  return copied;
}

StoreResult<void> fork_agent_context(const ContextStore& store, std::string_view source, std::string_view target) {
  QEL_TRY_VOID(check_id(source));
  QEL_TRY_VOID(check_id(target));
  const std::string s(source), t(target);
  // Has to be asked before the copy, which would otherwise write into the existing branch of that
  // name.
  QEL_TRY(taken, git::has_branch(store.seed, agent_branch(target)));
  if (taken) return std::unexpected(already_exists(agent_branch(target)));
  // Conflict copies stay with the source; the fork starts without them.
  auto not_conflict = [](std::string_view p) { return !p.starts_with(".conflicts/"); };
  QEL_TRY_VOID(copy_agent_files(store, source, target, not_conflict, "fork of " + s + " (one-time copy)"));
  // Project files are read from the worktree, unlike the agent's own files, so here uncommitted
  // text is copied too.
  for (const auto& wt : project_worktrees_holding(store.root, Path(s) / "project-context.md")) {
    const std::string key = wt.filename().string();
    // A directory name that is not valid UTF-8 is skipped, and the fork goes on with the other
    // projects.
    if (!platform::utf8::is_valid_utf8(key)) continue;
    QEL_TRY(content, platform::fs::read_file(wt / s / "project-context.md"));
    QEL_TRY(dest, project_context_file(store, key, target));
    QEL_TRY_VOID(platform::fs::write_file_atomic(dest, proto::text::to_valid_utf8(content), false));
    QEL_TRY_VOID(commit_project_change(store, key, "fork of " + s + " -> " + t));
  }
  // Only the endpoint note is needed here, because commit_project_change has already left the
  // global one for each project it committed.
  invalidate(store.root, InvalScope::Endpoint{t, std::nullopt});
  return {};
}

StoreResult<void> remove_agent_context(const ContextStore& store, std::string_view id) {
  QEL_TRY_VOID(check_id(id));
  const std::string i(id);
  QEL_TRY(present, git::has_branch(store.seed, agent_branch(id)));
  if (present) {
    const Path wt = agent_dir(store.root, id);
    // The worktree goes before the branch, since git refuses to delete a branch that a worktree
    // has checked out. --force is there because git also refuses to remove a worktree with changed
    // or untracked files.
    if (present_at(wt / ".git"))
      QEL_TRY_VOID(git::run_checked({"-C", git::path_arg(store.seed), "worktree", "remove", "--force",
                                     git::path_arg(wt)}));
    QEL_TRY_VOID(git::run_checked({"-C", git::path_arg(store.seed), "branch", "-D", agent_branch(id)}));
  }
  // Stands outside the branch test, as projects can hold a directory for an agent that has no
  // branch of its own. The "--" keeps git from reading the id as an option.
  for (const auto& wt : project_worktrees_holding(store.root, Path(i))) {
    QEL_TRY_VOID(git::run_checked({"rm", "-r", "--", i}, wt));
    QEL_TRY_VOID(git::commit_paths(store.seed, wt, {}, "remove " + i + " (fork source deleted)"));
  }
  invalidate(store.root, InvalScope::Global{});
  invalidate(store.root, InvalScope::Endpoint{i, std::nullopt});
  return {};
}

StoreResult<void> rename_agent_context(const ContextStore& store, std::string_view old_id, std::string_view new_id) {
  QEL_TRY_VOID(check_id(old_id));
  QEL_TRY_VOID(check_id(new_id));
  const std::string o(old_id), n(new_id);
  QEL_TRY(taken, git::has_branch(store.seed, agent_branch(new_id)));
  // Refusing here, before anything moves, leaves both names as they were.
  if (taken) return std::unexpected(already_exists(agent_branch(new_id)));
  QEL_TRY(present, git::has_branch(store.seed, agent_branch(old_id)));
  if (present) {
    const Path from = agent_dir(store.root, old_id);
    if (present_at(from / ".git"))
      QEL_TRY_VOID(git::run_checked({"-C", git::path_arg(store.seed), "worktree", "move", git::path_arg(from),
                                     git::path_arg(agent_dir(store.root, new_id))}));
    // git also updates the HEAD of a worktree that has the renamed branch checked out, so the
    // moved worktree stays on its branch.
    QEL_TRY_VOID(
        git::run_checked({"-C", git::path_arg(store.seed), "branch", "-m", agent_branch(old_id), agent_branch(new_id)}));
  }
  for (const auto& wt : project_worktrees_holding(store.root, Path(o))) {
    QEL_TRY_VOID(git::run_checked({"mv", "--", o, n}, wt));
    QEL_TRY_VOID(git::commit_paths(store.seed, wt, {}, "rename " + o + " -> " + n));
  }
  invalidate(store.root, InvalScope::Global{});
  // Both names need a note: the old one no longer has a context, and the new one has just gained
  // it.
  invalidate(store.root, InvalScope::Endpoint{o, std::nullopt});
  invalidate(store.root, InvalScope::Endpoint{n, std::nullopt});
  return {};
}

std::optional<std::string> read_live_role(const Path& root, std::string_view id) {
  // The engine room comes first because its role text is supplied by code and not by a file under
  // root.
  if (id == engine_room::id) return engine_room::seat_role_text();
  if (!check_id(id)) return std::nullopt;
  // Reads the path directly and makes no worktree, so asking for a role never creates a branch. A
  // missing file and text that is not valid UTF-8 both give none.
  auto text = platform::fs::read_file(live_role_path(root, id));
  if (!text || !platform::utf8::is_valid_utf8(*text)) return std::nullopt;
  return *text;
}

qel::Result<std::uint64_t, std::string> next_epoch() {
  // The counter is built anew for each call, so this function carries nothing over in memory from
  // one call to the next.
  epoch::EpochCounter counter{perch::epoch_path(), 0};
  auto next = epoch::next(counter);
  if (!next) return std::unexpected("epoch: " + next.error().text);
  return *next;
}

}  // namespace qel::store::contextstore
