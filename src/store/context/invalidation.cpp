/*
 * Leaves invalidation scopes as small files in a directory and later collects them into one set.
 * write_invalidation gives each record its own new file, so writers share nothing but the
 * directory and a counter within their process. drain_invalidations reads and deletes the files,
 * and fold_invalidations merges the scopes it returns, where order and duplicates make no
 * difference.
 */
#include "store/context/invalidation.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/fs/fs.hpp"
#include "store/perch/perch.hpp"

namespace qel::store::syncmerge {

namespace fs = std::filesystem;

fs::path invalidations_dir() { return perch::home_dir() / "index" / "invalidations"; }

qel::Result<void, platform::IoError> write_invalidation(const fs::path& dir, const InvalScope& scope) {
  static std::atomic<std::uint64_t> counter{0};
  QEL_TRY_VOID(platform::fs::create_dirs(dir));
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch is written as 0, so the name never starts with a minus sign.
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::string name = std::to_string(ns) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".json";
  return platform::fs::write_file(dir / name, inval_scope_text(scope));
}

void record_invalidation(const InvalScope& scope) { (void)write_invalidation(invalidations_dir(), scope); }

// A directory that is missing or cannot be listed counts as nothing pending.
bool invalidations_pending(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

std::vector<InvalScope> drain_invalidations(const fs::path& dir) {
  std::vector<InvalScope> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto text = platform::fs::read_file(it->path()))
      if (auto scope = parse_inval_scope(*text)) out.push_back(std::move(*scope));
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
  return out;
}

InvalidationSet fold_invalidations(const std::vector<InvalScope>& scopes) {
  InvalidationSet set;
  for (const auto& s : scopes) {
    if (const auto* e = std::get_if<InvalScope::Endpoint>(&s.value)) {
      set.ids.insert(e->id);
      if (e->cwd) set.cwds.insert(*e->cwd);
    } else {
      // A scope that is not an Endpoint sets global; the ids gathered so far stay in the set.
      set.global = true;
    }
  }
  return set;
}

}  // namespace qel::store::syncmerge
