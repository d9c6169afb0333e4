/*
 * Candidate index.lock paths are gathered first, then each is tested against one shared clock
 * reading and deleted only if it passes.
 */
#include "store/git/git_locks.hpp"

namespace qel::store::git_locks {

namespace {

namespace fs = std::filesystem;

bool stale_empty(const fs::path& p, fs::file_time_type now, std::chrono::seconds min_age) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink named index.lock is refused instead of
  // being judged by its target.
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(p, ec);
  if (ec || size != 0) return false;
  auto mtime = fs::last_write_time(p, ec);
  if (ec || mtime > now) return false;
  return now - mtime >= min_age;
}

}  // namespace

std::vector<fs::path> sweep_stale(const fs::path& repo, std::chrono::seconds min_age) {
  std::vector<fs::path> candidates{repo / "index.lock"};
  std::error_code ec;
  fs::directory_iterator it(repo / "worktrees", ec), end;
  // A missing worktrees directory sets ec, which leaves only the repository's own lock as a
  // candidate.
  for (; !ec && it != end; it.increment(ec)) candidates.push_back(it->path() / "index.lock");

  std::vector<fs::path> removed;
  const auto now = fs::file_time_type::clock::now();
  for (auto& p : candidates) {
    if (!stale_empty(p, now, min_age)) continue;
    std::error_code rec;
    // remove returns false for a file that has already gone, so such a path is not reported.
    if (fs::remove(p, rec) && !rec) removed.push_back(p);
  }
  return removed;
}

}  // namespace qel::store::git_locks
