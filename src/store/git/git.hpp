// The stores' git: one runner that starts `git` with a fixed local identity, no
// terminal prompts and a time limit, and the small fixed operations built on it.
// Revisions and branch names that reach git as positional words are checked first, so
// that none can be read as an option; paths go after "--" where git takes a path list.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::git {

using Path = std::filesystem::path;
using IoError = platform::IoError;
template <class T>
using GitResult = qel::Result<T, IoError>;

inline constexpr std::chrono::milliseconds op_limit{30000};
inline constexpr std::string_view committer_name = "qel-core";
inline constexpr std::string_view committer_email = "qel-core@localhost";

struct Output {
  std::string out;   // bytes as written
  std::string err;   // empty when not UTF-8
  int code = -1;     // 128 + signal for a signalled git
};

// Never fails because of the exit code; TimedOut "git <first arg> timed out after 30s".
GitResult<Output> run_with_timeout(const std::vector<std::string>& args, const std::optional<Path>& cwd,
                                   const std::optional<std::string>& input, std::chrono::milliseconds limit);
// 30 seconds; a non-zero exit is "git <args> failed (exit Some(N)): <stderr>".
GitResult<Output> run_checked(const std::vector<std::string>& args, const std::optional<Path>& cwd = std::nullopt,
                              const std::optional<std::string>& input = std::nullopt);
// A path given to git as a positional word: its lossy text, and a relative one that
// begins with "-" gets "./" in front, so that it is never read as an option.
std::string path_arg(const Path& p);

// Standard output as UTF-8 (faults replaced), trimmed.
std::string stdout_text(const Output& o);

// InvalidInput unless `name` can be a branch of ours (git's ref-name rules, and never
// beginning with "-"). Revisions: not empty, not beginning with "-", no control bytes.
GitResult<void> check_branch(std::string_view name);
GitResult<void> check_rev(std::string_view rev);
// A full object id: 40 (SHA-1) or 64 (SHA-256) lower-case hexadecimal digits.
bool is_object_id(std::string_view id);

GitResult<bool> has_branch(const Path& repo, std::string_view branch);
GitResult<bool> has_commit(const Path& repo, std::string_view rev);
GitResult<bool> is_ancestor(const Path& repo, std::string_view older, std::string_view newer);
GitResult<std::optional<std::string>> branch_head(const Path& repo, std::string_view branch);
GitResult<std::optional<std::string>> show_file(const Path& repo, std::string_view rev, std::string_view path);
GitResult<std::vector<std::string>> list_tree_files(const Path& repo, std::string_view rev);
GitResult<std::vector<std::string>> list_branches(const Path& repo);
GitResult<std::vector<std::pair<std::string, std::string>>> list_branches_by_date(const Path& repo);
GitResult<void> create_branch(const Path& repo, std::string_view name, std::string_view start);
GitResult<void> ensure_branch(const Path& repo, std::string_view branch);
GitResult<Path> ensure_bare_repo(const Path& dir);
GitResult<void> ensure_worktree(const Path& repo, std::string_view branch, const Path& worktree);
GitResult<std::optional<std::string>> commit_paths(const Path& repo, const Path& worktree,
                                                   const std::vector<std::string>& paths, std::string_view message);
GitResult<void> merge_ff_only(const Path& repo, const Path& worktree, std::string_view rev);
GitResult<std::string> commit_merge(const Path& repo, const Path& worktree, std::string_view other,
                                    std::string_view message);

struct BundleItem {
  std::string branch;
  std::optional<std::string> receiver_has;  // the commit the other side holds for it
};
// Branches without a local head, and those whose head is the receiver's tip, are left
// out; a receiver tip that is a known commit cuts the history there. The included
// branches, in order; git runs only when there is one.
GitResult<std::vector<std::string>> create_bundle(const Path& repo, const Path& bundle,
                                                  const std::vector<BundleItem>& items);
GitResult<std::map<std::string, std::string>> fetch_bundle_heads(const Path& repo, const Path& bundle);

// "<name> <object>": trimmed, split at the last blank, both halves trimmed; none when
// either half is empty or there is no blank.
std::optional<std::pair<std::string, std::string>> split_ref_line(std::string_view line);

// The output's lines: split after each line feed, "\r\n" taken whole, no empty last line.
std::vector<std::string> output_lines(const Output& o);

}  // namespace qel::store::git
