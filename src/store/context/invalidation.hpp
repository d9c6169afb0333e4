// Invalidation records: one small file per record in index/invalidations under the
// state home, dropped by whatever changes endpoints or context and drained by the
// brain's project-index watcher. Writers never wait and never see a failure.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/trust/trust_unions.hpp"

namespace qel::store::syncmerge {

struct InvalidationSet {
  bool global = false;
  std::set<std::string> ids;
  std::set<std::string> cwds;
  bool operator==(const InvalidationSet&) const = default;
};

// home/index/invalidations.
std::filesystem::path invalidations_dir();
// <ns since the epoch>-<pid>-<process-wide counter>.json holding the scope's compact
// JSON, so that no two writers ever choose one name.
qel::Result<void, platform::IoError> write_invalidation(const std::filesystem::path& dir, const InvalScope& scope);
// Into invalidations_dir(); every failure is dropped.
void record_invalidation(const InvalScope& scope);
// The directory lists and holds at least one entry.
bool invalidations_pending(const std::filesystem::path& dir);
// Every entry read and deleted; those that are no record are deleted and skipped.
std::vector<InvalScope> drain_invalidations(const std::filesystem::path& dir);
InvalidationSet fold_invalidations(const std::vector<InvalScope>& scopes);

}  // namespace qel::store::syncmerge
