// The project index writer: which project each endpoint of this node works in and
// which project each working directory belongs to, derived from the endpoints' session
// logs, their recorded working directories and the context store's project branches,
// and published as index/project-index.json. One writer lives on the brain's watcher
// thread; nothing else touches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/index_writer_stats.hpp"
#include "platform/result.hpp"
#include "store/context/project_index.hpp"
#include "store/context/projects.hpp"
#include "store/iolog/sessions_log.hpp"

namespace qel::brain::projindex {

using Path = std::filesystem::path;

struct WriterPaths {
  Path vunery;
  Path home;
  Path seed;
  Path index_file;
  Path stats_file;
  Path invalidations;
};
WriterPaths writer_paths();

struct CwdCacheEntry {
  std::optional<Path> marker;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp;  // (mtime ms, size)
  std::optional<store::ProjectIdentity> identity;
};

struct TreeCacheEntry {
  std::string head;
  std::set<std::string> endpoint_dirs;
};

struct InvalidationBatch {
  std::set<std::string> endpoints;
  std::set<std::string> cwds;
  bool global = false;
};

struct IndexWriter {
  WriterPaths paths;
  std::string published_generation;
  std::vector<std::pair<std::string, std::string>> project_branches;  // (project id, branch)
  client::IndexWriterStats stats;
  std::optional<store::ProjectIndex> current;
  std::unordered_map<std::string, CwdCacheEntry> cwd_cache;
  std::map<std::string, TreeCacheEntry> tree_cache;
  bool repair_pending = false;
};

struct CycleReport {
  client::CycleCounters counters;
  bool published = false;
  bool unchanged = false;
};

IndexWriter open_writer(WriterPaths paths);
qel::Result<CycleReport, std::string> rebuild_publish(IndexWriter& w, const InvalidationBatch& batch, bool force);
void write_stats(const IndexWriter& w);

// The variable as an unsigned decimal (one optional leading '+'), else `fallback`.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);
// d/.git/config when d/.git is a directory, d/.git when it is a file, for the nearest
// d from `dir` up; none past the root.
std::optional<Path> git_marker(const Path& dir);

struct CwdCacheCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t derivations = 0;
};
// The endpoint's references: session cwds newest first, then its recorded cwd, then
// the context projects; each project once, nothing at or under the state home.
std::vector<store::ProjectRefEntry> derive_refs(const std::vector<store::SessionEntry>& sessions,
                                                const std::optional<std::string>& origin_cwd,
                                                const std::vector<std::string>& context_projects, const Path& home,
                                                std::unordered_map<std::string, CwdCacheEntry>& cache,
                                                CwdCacheCounts& counts);

// The brain's watcher: a first cycle at once, then one whenever invalidations arrive
// (after the debounce) or the periodic interval has passed, until a stop is requested.
void watcher_loop(std::stop_token stop);

}  // namespace qel::brain::projindex
