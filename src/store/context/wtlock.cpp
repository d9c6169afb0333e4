/*
 * Derives a lock file name from a worktree's path and takes an exclusive file lock on it by
 * polling. The lock only works between callers that pass the same repository directory, since
 * lock_path places the file below it.
 */
#include "store/context/wtlock.hpp"

#include <cstdlib>
#include <thread>

#include "platform/fs/fs.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::store::wtlock {

namespace fs = std::filesystem;

std::string hex_prefix(const fs::path& worktree) {
  std::error_code ec;
  // Resolving the path makes symbolic links and relative spellings agree. If that fails, as for a
  // directory that does not exist yet, the path is used as given, and two spellings may then get
  // different locks.
  const auto canonical = fs::canonical(worktree, ec);
  const std::string key = proto::text::to_lower(proto::text::to_valid_utf8((ec ? worktree : canonical).string()));
  const auto digest = crypto::sha256(key);
  return crypto::hex::lower(std::span<const std::uint8_t>(digest.data(), 8));
}

fs::path lock_path(const fs::path& repo, const fs::path& worktree) {
  return repo / "qel-wt-locks" / (hex_prefix(worktree) + ".lock");
}

std::chrono::milliseconds test_wait_override() {
  if (const char* v = std::getenv("QEL_TEST_WT_LOCK_WAIT_MS"))
    if (auto ms = parse_u64_decimal(proto::text::trim(v))) return std::chrono::milliseconds(*ms);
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
    // Only a lock held elsewhere is worth waiting for; other errors are returned at once. The
    // first attempt precedes the time check, so a wait of zero still tries once.
    if (!lock.error().is(platform::IoKind::WouldBlock)) return std::unexpected(lock.error());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (waited >= wait)
      return std::unexpected(platform::io_error(
          platform::IoKind::TimedOut, "WORKTREE_LOCK_TIMEOUT: " + path.string() + " not acquired after " +
                                          std::to_string(waited.count()) + "ms (bound " +
                                          std::to_string(wait.count()) + "ms) for worktree " + worktree.string()));
    // The sleep is cut to the time left: with a wait of 50 ms and 45 ms gone it lasts 5 ms, not
    // 20, and one more attempt follows.
    std::this_thread::sleep_for(std::min(wait - waited, std::chrono::milliseconds(20)));
  }
}

}  // namespace qel::store::wtlock
