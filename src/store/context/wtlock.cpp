#include "store/context/wtlock.hpp"

#include <cstdlib>
#include <thread>

#include "platform/fs.hpp"
#include "platform/siphash.hpp"
#include "store/home/perch.hpp"
#include "store/home/util.hpp"

namespace qel::store::wtlock {

namespace fs = std::filesystem;

namespace {

// The worktree's last name keeps the file readable; the hash of its whole path keeps
// two worktrees of one name apart.
fs::path lock_path(const fs::path& repo, const fs::path& worktree) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(platform::path_hash(worktree.lexically_normal().string())));
  return repo / "qel-wt-locks" / (perch::safe_segment(worktree.filename().string()) + "-" + hex + ".lock");
}

}  // namespace

std::chrono::milliseconds test_wait_override() {
  if (const char* v = std::getenv("QEL_TEST_WT_LOCK_WAIT_MS"))
    if (auto ms = parse_u64_decimal(v)) return std::chrono::milliseconds(*ms);
  return std::chrono::seconds(10);
}

qel::Result<WorktreeLock, platform::IoError> acquire(const fs::path& repo, const fs::path& worktree,
                                                     std::chrono::milliseconds wait) {
  const auto path = lock_path(repo, worktree);
  QEL_TRY_VOID(platform::fs::create_dirs(path.parent_path()));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto lock = WorktreeLock::try_acquire(path, WorktreeLock::Mode::Exclusive);
    if (lock) return lock;
    if (!lock.error().is(platform::IoKind::WouldBlock)) return std::unexpected(lock.error());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (waited >= wait)
      return std::unexpected(platform::io_error(
          platform::IoKind::TimedOut, "WORKTREE_LOCK_TIMEOUT: " + path.string() + " still held after " +
                                          std::to_string(waited.count()) + "ms (bound " +
                                          std::to_string(wait.count()) + "ms) for worktree " + worktree.string()));
    std::this_thread::sleep_for(std::min(wait - waited, std::chrono::milliseconds(20)));
  }
}

}  // namespace qel::store::wtlock
