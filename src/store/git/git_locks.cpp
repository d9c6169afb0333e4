#include "store/git/git_locks.hpp"

#include <algorithm>

namespace qel::store::git_locks {

std::vector<std::filesystem::path> sweep_stale(const std::filesystem::path& repo, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(repo, ec))) return removed;
  const auto now = fs::file_time_type::clock::now();
  fs::recursive_directory_iterator it(repo, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::error_code sec;
    if (!e.is_regular_file(sec) || e.is_symlink(sec)) continue;
    if (e.path().extension() != ".lock") continue;
    auto mtime = e.last_write_time(sec);
    if (sec || now - mtime < min_age) continue;
    if (fs::remove(e.path(), sec) && !sec) removed.push_back(e.path());
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace qel::store::git_locks
