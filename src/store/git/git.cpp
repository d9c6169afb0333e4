/*
 * Turns repository operations into runs of the `git` program and reads exit codes and output back
 * into values. An operation checks its branch names and revisions, builds an argument list and
 * hands it to run_checked, where a non-zero exit is an error, or to unchecked, where the exit code
 * is itself the answer; both end in run_with_timeout. Nothing is kept in memory between calls: the
 * state is the repository on disk, which other processes may change too, hence the retries in
 * ensure_bare_repo and the worktree lock around changes to a worktree. Work normally starts with
 * ensure_bare_repo, then ensure_worktree, and then the commit and merge operations that run inside
 * that worktree. create_bundle and fetch_bundle_heads are the two ends of carrying branches from
 * one repository to another.
 */
#include "store/git/git.hpp"

#include "store/util/lines.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <future>
#include <thread>

#include "platform/proc/child_pipes.hpp"
#include "platform/fd.hpp"
#include "platform/fs/fs.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/process.hpp"
#include "proto/text.hpp"
#include "store/context/wtlock.hpp"

namespace qel::store::git {

// A relative "-x" becomes "./-x", which names the same entry; an absolute path begins with "/" and
// passes unchanged.
std::string path_arg(const Path& p) {
  std::string s = proto::text::to_valid_utf8(p.string());
  if (!s.empty() && s[0] == '-') s = "./" + s;
  return s;
}

namespace {

using platform::Fd;
namespace fs = std::filesystem;


IoError general(std::string text) { return platform::io_error(platform::IoKind::Other, std::move(text)); }
IoError invalid(std::string text) { return platform::io_error(platform::IoKind::InvalidInput, std::move(text)); }

// Whole seconds lose their fraction: 30000 ms gives "30s", 1500 ms gives "1500ms", and zero gives
// "0s".
std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
  return s;
}

// "-C" makes git change to `repo` before it does anything else, so a relative path among the later
// words is resolved from `repo`, not from this process's directory.
std::vector<std::string> in_repo(const Path& repo, std::initializer_list<std::string> rest) {
  std::vector<std::string> a{"-C", proto::text::to_valid_utf8(repo.string())};
  a.insert(a.end(), rest);
  return a;
}

// For commands whose non-zero exit is an answer, such as "no such ref". An error from here means
// that git could not be run to its end or ran out of time.
GitResult<Output> unchecked(const std::vector<std::string>& args, const std::optional<Path>& cwd = std::nullopt) {
  return run_with_timeout(args, cwd, std::nullopt, op_limit);
}

bool has_control(std::string_view s) {
  // The bytes are read as unsigned so that those of multi-byte UTF-8 characters (0x80 and up)
  // pass; as signed chars they would be negative and count as below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A repository that git init has finished making: its HEAD is written before its refs
// and objects are all there, so a HEAD alone may be an init still under way in another
// process (or one that was ended), not a repository to use.
bool repo_made(const Path& dir) {
  // With an error code the checks do not throw: a directory that cannot be looked at counts as not
  // made.
  std::error_code ec;
  return fs::exists(dir / "HEAD", ec) && fs::is_directory(dir / "refs" / "heads", ec) &&
         fs::is_directory(dir / "objects", ec);
}

}  // namespace

GitResult<Output> run_with_timeout(const std::vector<std::string>& args, const std::optional<Path>& cwd,
                                   const std::optional<std::string>& input, std::chrono::milliseconds limit) {
  platform::SpawnOptions o;
  o.program = "git";
  o.args = args;
  if (cwd) o.cwd = cwd->string();
  // A commit needs an author and a committer; giving them in the environment overrides any
  // configured identity and lets commits work on a machine where none is configured.
  o.env = {{"GIT_AUTHOR_NAME", std::string(committer_name)},
           {"GIT_COMMITTER_NAME", std::string(committer_name)},
           {"GIT_AUTHOR_EMAIL", std::string(committer_email)},
           {"GIT_COMMITTER_EMAIL", std::string(committer_email)},
           {"GIT_TERMINAL_PROMPT", "0"}};
  o.new_session = true;  // no controlling terminal to prompt on either
  // The exit ends the wait at once; the limit only bounds it.
  auto done = platform::child_pipes::run_to_end(std::move(o), input, limit);
  // Only a timeout is reworded, to say which command and which limit; other failures keep their
  // own kind and text.
  if (!done) {
    if (!done.error().is(platform::IoKind::TimedOut)) return std::unexpected(done.error());
    return std::unexpected(platform::io_error(
        platform::IoKind::TimedOut,
        "git " + (args.empty() ? std::string() : args[0]) + " timed out after " + short_duration(limit)));
  }
  Output r;
  r.out = std::move(done->out);
  r.err = std::move(done->err);
  r.code = static_cast<int>(done->status.code);
  return r;
}

GitResult<Output> run_checked(const std::vector<std::string>& args, const std::optional<Path>& cwd,
                              const std::optional<std::string>& input) {
  QEL_TRY(r, run_with_timeout(args, cwd, input, op_limit));
  if (r.code != 0)
    return std::unexpected(general("git " + join(args) + " failed (exit Some(" + std::to_string(r.code) +
                                   ")): " + std::string(proto::text::trim(r.err))));
  return r;
}

// git ends a printed id with a line feed; trimming it lets the id go straight into the next
// command's arguments, as ensure_branch and commit_merge do.
std::string stdout_text(const Output& o) { return std::string(proto::text::trim(proto::text::to_valid_utf8(o.out))); }

std::vector<std::string> output_lines(const Output& o) {
  const std::string s = proto::text::to_valid_utf8(o.out);
  std::vector<std::string> lines;
  for (auto line : split_lines(s)) lines.emplace_back(line);
  return lines;
}

// Trimming comes first so that a trailing blank is not taken for the separator. "main 12ab" gives
// {"main", "12ab"}, "a b 12ab" gives {"a b", "12ab"}, and "main" alone gives none.
std::optional<std::pair<std::string, std::string>> split_ref_line(std::string_view line) {
  auto t = proto::text::trim(line);
  auto sp = t.rfind(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto name = proto::text::trim(t.substr(0, sp));
  auto id = proto::text::trim(t.substr(sp + 1));
  if (name.empty() || id.empty()) return std::nullopt;
  return std::make_pair(std::string(name), std::string(id));
}

GitResult<void> check_branch(std::string_view n) {
  auto bad = [&] { return std::unexpected(invalid("not a usable branch name: " + std::string(n))); };
  // The emptiness test must stay first: front() and back() on an empty view are undefined. "@" is
  // refused only as the whole name, so "a@b" passes.
  if (n.empty() || n == "@" || n.front() == '-' || n.front() == '.' || n.front() == '/' || n.back() == '/' ||
      n.back() == '.' || has_control(n))
    return bad();
  // Barring ":" and "^" also matters to the callers here: fetch_bundle_heads puts the name into a
  // "source:target" refspec, and create_bundle puts names beside "^id" exclusions. "a..b" would
  // read as a range.
  if (n.ends_with(".lock") || n.find("..") != n.npos || n.find("//") != n.npos || n.find("@{") != n.npos ||
      n.find("/.") != n.npos || n.find_first_of(" ~^:?*[\\") != n.npos)
    return bad();
  return {};
}

bool is_object_id(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Looser than check_branch, since revision syntax is wanted: "HEAD~2" and "main^" pass. Whether
// the revision exists is left for git to find out.
GitResult<void> check_rev(std::string_view rev) {
  if (rev.empty() || rev.front() == '-' || has_control(rev))
    return std::unexpected(invalid("not a usable revision: " + std::string(rev)));
  return {};
}

// The full "refs/heads/" name keeps a tag of the same name from counting as the branch. Any
// non-zero exit gives false, so a `repo` that git cannot open also reads as "no such branch".
GitResult<bool> has_branch(const Path& repo, std::string_view branch) {
  QEL_TRY_VOID(check_branch(branch));
  QEL_TRY(r, unchecked(in_repo(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(branch)})));
  return r.code == 0;
}

// "^{commit}" makes git follow a tag to its commit and refuse a tree or blob, so an object that
// exists but is not a commit gives false.
GitResult<bool> has_commit(const Path& repo, std::string_view rev) {
  QEL_TRY_VOID(check_rev(rev));
  QEL_TRY(r, unchecked(in_repo(repo, {"cat-file", "-e", "--end-of-options", std::string(rev) + "^{commit}"})));
  return r.code == 0;
}

// A commit counts as its own ancestor. git exits with 1 for "no" and with another code for an
// unknown revision; both give false here, so false does not show that the two commits are present.
GitResult<bool> is_ancestor(const Path& repo, std::string_view older, std::string_view newer) {
  QEL_TRY_VOID(check_rev(older));
  QEL_TRY_VOID(check_rev(newer));
  QEL_TRY(r, unchecked(in_repo(repo, {"merge-base", "--is-ancestor", std::string(older), std::string(newer)})));
  return r.code == 0;
}

GitResult<std::optional<std::string>> branch_head(const Path& repo, std::string_view branch) {
  QEL_TRY_VOID(check_branch(branch));
  QEL_TRY(r, unchecked(in_repo(repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(branch)})));
  if (r.code != 0) return std::optional<std::string>();
  return std::optional<std::string>(stdout_text(r));
}

// The content is returned as written, untrimmed. A missing path and an unknown revision both give
// an empty optional, not an error; a path that names a directory gives git's listing of it.
GitResult<std::optional<std::string>> show_file(const Path& repo, std::string_view rev, std::string_view path) {
  QEL_TRY_VOID(check_rev(rev));
  if (has_control(path)) return std::unexpected(invalid("not a usable path: " + std::string(path)));
  QEL_TRY(r, unchecked(in_repo(repo, {"show", std::string(rev) + ":" + std::string(path)})));
  if (r.code != 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r.out));
}

// Unlike show_file, an unknown revision is an error here, so an empty list means a tree without
// files.
GitResult<std::vector<std::string>> list_tree_files(const Path& repo, std::string_view rev) {
  QEL_TRY_VOID(check_rev(rev));
  QEL_TRY(r, run_checked(in_repo(repo, {"ls-tree", "-r", "--name-only", std::string(rev)})));
  std::vector<std::string> out;
  for (auto& l : output_lines(r))
    if (!l.empty()) out.push_back(std::move(l));
  return out;
}

GitResult<std::vector<std::string>> list_branches(const Path& repo) {
  QEL_TRY(r, run_checked(in_repo(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"})));
  std::vector<std::string> out;
  for (const auto& l : output_lines(r))
    if (auto t = proto::text::trim(l); !t.empty()) out.emplace_back(t);
  return out;
}

// Newest commit first; a vector of pairs keeps git's order, which a map would lose.
GitResult<std::vector<std::pair<std::string, std::string>>> list_branches_by_date(const Path& repo) {
  QEL_TRY(r, run_checked(in_repo(
                 repo, {"for-each-ref", "--sort=-committerdate", "--format=%(refname:short) %(objectname)", "refs/heads/"})));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : output_lines(r))
    if (auto pair = split_ref_line(l)) out.push_back(std::move(*pair));
  return out;
}

// Without a force option git refuses a name that already exists, so an existing branch is never
// moved.
GitResult<void> create_branch(const Path& repo, std::string_view name, std::string_view start) {
  QEL_TRY_VOID(check_branch(name));
  QEL_TRY_VOID(check_rev(start));
  QEL_TRY_VOID(run_checked(in_repo(repo, {"branch", std::string(name), std::string(start)})));
  return {};
}

// A missing branch starts from a commit of its own with an empty tree and no parent, so it shares
// no history with other branches as a rule. The ref is created last: a failure before that leaves
// only unreferenced objects and no half-made branch.
GitResult<void> ensure_branch(const Path& repo, std::string_view branch) {
  QEL_TRY(present, has_branch(repo, branch));
  if (present) return {};
  // The empty string is given as input on purpose: mktree builds its tree from the entries it
  // reads there, and no entries make the empty tree.
  QEL_TRY(tree, run_checked(in_repo(repo, {"mktree"}), std::nullopt, std::string()));
  QEL_TRY(commit,
          run_checked(in_repo(repo, {"commit-tree", stdout_text(tree), "-m", "seed " + std::string(branch)})));
  return create_branch(repo, branch, stdout_text(commit));
}

// A repository that is already complete is returned at once, its configuration not looked at.
// Otherwise init and the line-ending setting are retried, since another process may be doing the
// same work on `dir`.
GitResult<Path> ensure_bare_repo(const Path& dir) {
  if (repo_made(dir)) return dir;
  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  constexpr int init_attempts = 20;
  std::string last;
  bool made = false;
  for (int attempt = 0; attempt < init_attempts && !made; ++attempt) {
    auto r = run_checked({"init", "--bare", path_arg(dir)});
    // A failed init is still a success when another process has completed the repository
    // meanwhile.
    if (r || repo_made(dir)) {
      made = true;
      break;
    }
    last = r.error().text;
    // The pauses grow from 10 to 200 ms, about 2.1 s over 20 failures. The last one is followed by
    // a final look at the directory, so it is not wasted.
    std::this_thread::sleep_for(std::chrono::milliseconds((attempt + 1) * 10));
  }
  if (!made && !repo_made(dir))
    return std::unexpected(general("git init --bare did not produce a repo after " + std::to_string(init_attempts) +
                                   " attempts: " + last));

  constexpr int config_attempts = 15;
  static constexpr std::string_view contended[] = {"could not lock",      "config.lock",
                                                   "unable to access",    "permission denied",
                                                   "could not read config", "error occurred while reading the configuration"};
  bool set = false;
  for (int attempt = 0; attempt < config_attempts && !set; ++attempt) {
    // Reading first spares the write, and its lock on the config file, when another process has
    // already stored the value. A failed read just leads on to the write.
    if (auto g = unchecked(in_repo(dir, {"config", "--get", "core.autocrlf"})); g && g->code == 0 && stdout_text(*g) == "false") {
      set = true;
      break;
    }
    QEL_TRY(w, unchecked(in_repo(dir, {"config", "core.autocrlf", "false"})));
    if (w.code == 0) {
      set = true;
      break;
    }
    std::string lower(proto::text::trim(w.err));
    // The fragments in `contended` are lower-case, so "Permission denied" is found only after this
    // folding.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool busy = false;
    for (auto t : contended) busy = busy || lower.find(t) != std::string::npos;
    // Only contention is worth waiting for; any other failure would come back on each attempt, so
    // it is reported at once.
    if (!busy)
      return std::unexpected(general("git config core.autocrlf false failed (exit Some(" + std::to_string(w.code) +
                                     ")): " + std::string(proto::text::trim(w.err))));
    last = std::string(proto::text::trim(w.err));
    // Pauses of 15, 30 and so on up to 225 ms, 1.8 s in all over 15 attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds((attempt + 1) * 15));
  }
  if (!set)
    return std::unexpected(general("git config core.autocrlf false: config stayed contended after " +
                                   std::to_string(config_attempts) + " attempts: " + last));
  (void)unchecked(in_repo(dir, {"config", "worktree.useRelativePaths", "true"}));
  // The relative-paths setting just above is best effort: its result is dropped, so failing to
  // store it does not fail the repository.
  return dir;
}

GitResult<void> ensure_worktree(const Path& repo, std::string_view branch, const Path& worktree) {
  auto made = [&] {
    // Tests for existence, not for a directory: in a linked worktree ".git" is a file that points
    // to the repository.
    std::error_code ec;
    return fs::exists(worktree / ".git", ec);
  };
  if (made()) return {};
  // Another process may be making the same worktree (a pull landing a branch while a
  // writer commits to it): the worktree's lock orders the two, and the second finds it
  // made instead of adding it again.
  QEL_TRY(lock, wtlock::acquire(repo, worktree, wtlock::test_wait_override()));
  // The first look was made without the lock, so the answer may have changed while waiting for it.
  if (made()) return {};
  // The branch must exist before "worktree add" can check it out.
  QEL_TRY_VOID(ensure_branch(repo, branch));
  if (worktree.has_parent_path()) QEL_TRY_VOID(platform::fs::create_dirs(worktree.parent_path()));
  QEL_TRY_VOID(run_checked(in_repo(repo, {"worktree", "add", path_arg(worktree), std::string(branch)})));
  return {};
}

// Stages `paths` (all of the worktree when empty), commits, and returns the new commit's id, or
// none when there was nothing to commit. The commit takes the whole index, so changes staged
// earlier go in as well. The lock is taken before staging, so that users of the same lock cannot
// come between the add and the reading of HEAD.
GitResult<std::optional<std::string>> commit_paths(const Path& repo, const Path& worktree,
                                                   const std::vector<std::string>& paths, std::string_view message) {
  QEL_TRY(lock, wtlock::acquire(repo, worktree, wtlock::test_wait_override()));
  std::vector<std::string> add{"add", "--"};
  if (paths.empty()) add.emplace_back(".");
  add.insert(add.end(), paths.begin(), paths.end());
  QEL_TRY_VOID(run_checked(add, worktree));
  QEL_TRY(diff, unchecked({"diff", "--cached", "--quiet"}, worktree));
  // Exit 0 means that the index equals HEAD. Other codes go on to the commit, which reports its
  // own failure.
  if (diff.code == 0) return std::optional<std::string>();
  QEL_TRY_VOID(run_checked({"commit", "-m", std::string(message)}, worktree));
  QEL_TRY(head, run_checked({"rev-parse", "HEAD"}, worktree));
  return std::optional<std::string>(stdout_text(head));
}

// Moves the worktree's branch only when `rev` descends from its head; diverged histories are an
// error, while a `rev` already contained succeeds without change.
GitResult<void> merge_ff_only(const Path& repo, const Path& worktree, std::string_view rev) {
  QEL_TRY_VOID(check_rev(rev));
  QEL_TRY(lock, wtlock::acquire(repo, worktree, wtlock::test_wait_override()));
  QEL_TRY_VOID(run_checked({"merge", "--ff-only", std::string(rev)}, worktree));
  return {};
}

// Records the worktree's present content as a merge of HEAD and `other`. No merging happens here:
// the caller must already have put the merged files in place. The old head is the first parent,
// `other` the second, and a commit is made even when the content equals HEAD's.
GitResult<std::string> commit_merge(const Path& repo, const Path& worktree, std::string_view other,
                                    std::string_view message) {
  QEL_TRY_VOID(check_rev(other));
  QEL_TRY(lock, wtlock::acquire(repo, worktree, wtlock::test_wait_override()));
  QEL_TRY_VOID(run_checked({"add", "-A", "--", "."}, worktree));
  QEL_TRY(tree, run_checked({"write-tree"}, worktree));
  QEL_TRY(head, run_checked({"rev-parse", "HEAD"}, worktree));
  const std::string h = stdout_text(head);
  QEL_TRY(commit, run_checked({"commit-tree", stdout_text(tree), "-p", h, "-p", std::string(other), "-m",
                               std::string(message)},
                              worktree));
  const std::string id = stdout_text(commit);
  // Passing `h` as the expected old value makes git refuse the update if HEAD has moved since it
  // was read, so a commit made in between is not dropped from the branch.
  QEL_TRY_VOID(run_checked({"update-ref", "HEAD", id, h}, worktree));
  return id;
}

GitResult<std::vector<std::string>> create_bundle(const Path& repo, const Path& bundle,
                                                  const std::vector<BundleItem>& items) {
  std::vector<std::string> revs, included;
  for (const auto& it : items) {
    QEL_TRY(head, branch_head(repo, it.branch));
    if (!head) continue;
    // The other side names its tips; only a full object id is believed, anything
    // else counts as no tip at all.
    const bool tip = it.receiver_has && is_object_id(*it.receiver_has);
    // The receiver already has this very head, so there is nothing to send for the branch.
    if (tip && *it.receiver_has == *head) continue;
    if (tip) {
      // Excluding an object that this repository lacks would make git fail. An unknown tip is
      // therefore ignored and the branch goes with its full history.
      QEL_TRY(known, has_commit(repo, *it.receiver_has));
      // With a known tip X for "main" the words become "^X main": the commits reachable from main
      // but not from X.
      if (known) revs.push_back("^" + *it.receiver_has);
    }
    QEL_TRY_VOID(check_branch(it.branch));
    revs.push_back(it.branch);
    included.push_back(it.branch);
  }
  // git refuses to write an empty bundle, so no file is made in this case; callers can tell by the
  // empty list.
  if (included.empty()) return included;
  auto args = in_repo(repo, {"bundle", "create", path_arg(bundle), "--end-of-options"});
  args.insert(args.end(), revs.begin(), revs.end());
  QEL_TRY_VOID(run_checked(args));
  return included;
}

// Fetches the bundle's branches into refs/qel-sync/ and maps each branch name to the commit
// fetched. Local branches stay untouched, leaving it to the caller to bring them together. A
// failure part way returns an error, but refs fetched before it remain.
GitResult<std::map<std::string, std::string>> fetch_bundle_heads(const Path& repo, const Path& bundle) {
  QEL_TRY(heads, run_checked(in_repo(repo, {"bundle", "list-heads", path_arg(bundle)})));
  std::vector<std::string> branches;
  for (const auto& l : output_lines(heads)) {
    auto sp = l.find(' ');
    if (sp == std::string::npos) continue;
    auto ref = proto::text::trim(std::string_view(l).substr(sp + 1));
    // 11 is the length of "refs/heads/": "refs/heads/main" gives "main". Other heads, such as HEAD
    // or tags, are passed over.
    if (ref.size() >= 11 && ref.starts_with("refs/heads/")) branches.emplace_back(ref.substr(11));
  }
  std::map<std::string, std::string> out;
  for (const auto& b : branches) {
    // A bundle comes from another node: a head it names must be a branch name of ours.
    QEL_TRY_VOID(check_branch(b));
    // --force lets the ref left by an earlier sync be replaced even when the new head does not
    // descend from it.
    QEL_TRY_VOID(run_checked(in_repo(repo, {"fetch", "--force", path_arg(bundle),
                                            "refs/heads/" + b + ":refs/qel-sync/" + b})));
    QEL_TRY(id, run_checked(in_repo(repo, {"rev-parse", "refs/qel-sync/" + b})));
    out[b] = stdout_text(id);
  }
  return out;
}

}  // namespace qel::store::git
