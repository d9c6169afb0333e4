#include "store/util/store_lock.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"

namespace qel::store {

std::string held_elsewhere(std::string_view waited) {
  return " — still locked after " + std::string(waited) +
         ": another process holds it. Stop that process (for this node's daemon, `qel node stop`) and try again";
}

std::filesystem::path update_lock_path(const std::filesystem::path& store_file) {
  auto p = store_file;
  p += ".lock";
  return p;
}

qel::Result<platform::FileLock, platform::IoError> lock_for_update(
    const std::filesystem::path& store_file, std::chrono::milliseconds limit) {
  if (store_file.has_parent_path()) {
    auto made = platform::fs::create_dirs(store_file.parent_path());
    if (!made) return std::unexpected(made.error());
  }
  const auto lock_file = update_lock_path(store_file);
  // Each holder writes the store once before it lets go: a file that changed while this
  // waited shows the lock passing between others (many writers, each slow to sync), not
  // a holder that keeps it. The bound counts from the last such change.
  const auto written = [&] {
    std::error_code ec;
    return std::filesystem::last_write_time(store_file, ec);
  };
  auto seen = written();
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto lock = platform::FileLock::try_acquire(lock_file, platform::FileLock::Mode::Exclusive);
    if (lock) return lock;
    if (!lock.error().is(platform::IoKind::WouldBlock)) return lock;
    if (auto now = written(); now != seen) {
      seen = now;
      deadline = std::chrono::steady_clock::now() + limit;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(platform::io_error(
          platform::IoKind::TimedOut,
          "timed out waiting for the update lock " + lock_file.string() +
              held_elsewhere(std::to_string(limit.count()) + " ms")));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace qel::store
