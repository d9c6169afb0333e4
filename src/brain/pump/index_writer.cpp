/*
 * Maps endpoints and working directories to projects and publishes the result as one index file.
 * The watcher loop gathers invalidations into a batch and hands it to rebuild_publish, which lists
 * the branches, rescans the project trees whose head moved, derives the endpoints and saves. The
 * steps share one IndexWriter, which holds the last published index and two caches and has no
 * lock, so it must stay on one thread. A cycle that fails keeps the index held in memory and
 * records its error in the stats.
 */
#include "brain/pump/index_writer.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/clock.hpp"
#include "platform/fs/dir_watch.hpp"
#include "platform/threads.hpp"
#include "proto/text.hpp"
#include "store/context/contextstore.hpp"
#include "store/context/invalidation.hpp"
#include "store/git/git.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_helpers.hpp"
#include "store/util/util.hpp"

namespace qel::brain::projindex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContextFile = "project-context.md";

// Counts the projects that endpoints are filed under; one that appears only among an endpoint's
// further refs is not counted.
std::uint64_t distinct_projects(const store::ProjectIndex& index) {
  std::set<std::string> ids;
  for (const auto& [id, e] : index.endpoints)
    if (e.project_id) ids.insert(*e.project_id);
  return ids.size();
}

void add_counters(client::CycleCounters& to, const client::CycleCounters& c) {
  to.branch_enumerations += c.branch_enumerations;
  to.tree_scans += c.tree_scans;
  to.derivations += c.derivations;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> marker_stamp(const Path& marker) {
  struct ::stat st{};
  if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds become whole milliseconds: 5 s and 250000000 ns give 5250. A time
  // before 1970 is stored as 0. The size goes along so that an edit within the same millisecond
  // still shows when it changes the length.
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return std::pair<std::uint64_t, std::uint64_t>{ms > 0 ? static_cast<std::uint64_t>(ms) : 0,
                                                 static_cast<std::uint64_t>(st.st_size)};
}

struct EndpointRecord {
  std::string id;
  Path dir;
  std::optional<std::string> cwd;
};

std::vector<EndpointRecord> list_endpoints(const Path& vunery) {
  std::vector<EndpointRecord> out;
  std::error_code ec;
  fs::directory_iterator it(vunery, ec), end;
  // A directory that cannot be opened gives an empty list, and an error midway ends the walk with
  // what was found so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Links are passed over even when they point to a directory, so an endpoint is listed only
    // from a real directory here.
    if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
    auto rec = store::info_json::read(it->path());
    if (!rec) continue;
    out.push_back({rec->id, it->path(), rec->cwd});
  }
  return out;
}

}  // namespace

WriterPaths writer_paths() {
  WriterPaths p;
  p.vunery = store::perch::vunery_dir();
  p.home = store::perch::home_dir();
  p.seed = store::contextstore::seed_git_dir(store::perch::tracked_dir());
  p.index_file = store::project_index::path();
  p.stats_file = client::index_writer_stats_path();
  p.invalidations = store::syncmerge::invalidations_dir();
  return p;
}

IndexWriter open_writer(WriterPaths paths) {
  IndexWriter w;
  w.paths = std::move(paths);
  auto loaded = store::project_index::load_from(w.paths.index_file);
  if (loaded) {
    w.current = std::move(*loaded);
    w.published_generation = w.current->source_generation;
    w.stats.source_generation = w.current->source_generation;
    w.stats.generated_ms = w.current->generated_ms;
    w.stats.endpoints = w.current->endpoints.size();
    w.stats.projects = distinct_projects(*w.current);
  } else if (!std::holds_alternative<store::ProjectIndexError::Missing>(loaded.error().value)) {
    w.repair_pending = true;
  }
  w.stats.pending_refresh = true;
  return w;
}

// The result of the save is dropped on purpose: a stats file that cannot be written must not stop
// a cycle.
void write_stats(const IndexWriter& w) { (void)client::save_index_writer_stats(w.paths.stats_file, w.stats); }

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !proto::text::is_valid_utf8(v)) return fallback;
  return store::parse_u64_decimal(v).value_or(fallback);
}

// For /w/app/src with a directory /w/app/.git, the first step finds nothing and the second returns
// /w/app/.git/config. That config is not checked for existence; marker_stamp gives none if it is
// absent. A relative path is climbed down to the empty path, where .git is looked for in the
// process's working directory.
std::optional<Path> git_marker(const Path& dir) {
  std::error_code ec;
  for (Path d = dir;; d = d.parent_path()) {
    auto dot = d / ".git";
    auto st = fs::status(dot, ec);
    if (fs::is_directory(st)) return dot / "config";
    if (fs::exists(st)) return dot;
    if (!d.has_relative_path() || d.parent_path() == d) return std::nullopt;
  }
}

// Order decides the outcome, as the first ref becomes the endpoint's project. Say the sessions are
// /w/a then /w/b, both in project x, and the context projects are x and y: the refs are x with
// directory /w/b from the session, then y with no directory.
std::vector<store::ProjectRefEntry> derive_refs(const std::vector<store::SessionEntry>& sessions,
                                                const std::optional<std::string>& origin_cwd,
                                                const std::vector<std::string>& context_projects, const Path& home,
                                                std::unordered_map<std::string, CwdCacheEntry>& cache,
                                                CwdCacheCounts& counts) {
  std::vector<std::pair<std::string, std::string>> candidates;  // (dir, source)
  // The log is walked from its end so that the latest session comes first.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
    if (it->cwd) candidates.emplace_back(*it->cwd, "session-cwd");
  if (origin_cwd) candidates.emplace_back(*origin_cwd, "origin-cwd");

  std::vector<store::ProjectRefEntry> refs;
  std::set<std::string> seen_dirs, taken;
  for (const auto& [dir, source] : candidates) {
    if (!seen_dirs.insert(dir).second) continue;
    if (store::path_is_within(dir, home)) continue;
    const std::string key = store::normalize_slashes(dir);
    auto marker = git_marker(dir);
    auto stamp = marker ? marker_stamp(*marker) : std::nullopt;
    std::optional<store::ProjectIdentity> identity;
    auto hit = cache.find(key);
    // Both the marker's path and its stamp must match. A repository made closer to the directory
    // changes the path, and an edited marker changes the stamp, so either is noticed without an
    // invalidation. A directory with no marker also hits while it still has none, and a cached "no
    // project" is a hit like any other.
    if (hit != cache.end() && hit->second.marker == marker && hit->second.stamp == stamp) {
      ++counts.hits;
      identity = hit->second.identity;
    } else {
      ++counts.misses;
      ++counts.derivations;
      identity = store::project::identify_dir(dir);
      cache[key] = CwdCacheEntry{marker, stamp, identity};
    }
    // Several directories can belong to one project; the first of them, hence the most recent,
    // supplies the directory and source, and the rest are dropped.
    if (identity && !identity->id.empty() && taken.insert(identity->id).second)
      refs.push_back({identity->id, dir, identity->display, source});
  }
  for (const auto& id : context_projects)
    if (taken.insert(id).second) refs.push_back({id, "", id, std::string("context-recency")});
  return refs;
}

namespace {

// One rebuild, as its steps share it.
struct Rebuild {
  // Both references must outlive the rebuild, which holds no copy of the writer or the batch.
  IndexWriter& w;
  const InvalidationBatch& batch;
  // Read once, so that the index's generated time, the updated time of the endpoints derived and
  // the stats' run time agree within a successful cycle. The duration uses the steady clock
  // instead, which a change of the system time does not disturb.
  std::uint64_t now_ms = platform::clock::now_ms();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  CycleReport report{};
  bool store_exists = false;
  std::vector<std::pair<std::string, std::string>> branches{};  // (branch, head)
  std::string generation{};
};

// The cycle's stats written out, whether it published or found nothing changed.
CycleReport finish_cycle(Rebuild& r) {
  auto& stats = r.w.stats;
  stats.last_run_ms = r.now_ms;
  stats.last_duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r.started).count());
  // Reached only by cycles that succeeded, so the error of an earlier one is cleared here.
  stats.last_error.reset();
  stats.pending_refresh = false;
  stats.cwds = r.w.cwd_cache.size();
  write_stats(r.w);
  return r.report;
}

qel::Result<void, std::string> enumerate_branches(Rebuild& r) {
  std::error_code ec;
  r.store_exists = fs::exists(r.w.paths.seed, ec);
  // No store yet is not an error: the branch list stays empty, the generation is that of an empty
  // list, and endpoints are still derived from their directories.
  if (r.store_exists) {
    if (auto ok = store::git::ensure_bare_repo(r.w.paths.seed); !ok)
      return std::unexpected("branch store open: " + ok.error().text);
    auto listed = store::git::list_branches_by_date(r.w.paths.seed);
    if (!listed) return std::unexpected("branch enumeration: " + listed.error().text);
    r.branches = std::move(*listed);
    r.report.counters.branch_enumerations = 1;
  }
  r.generation = store::project_index::source_generation(r.branches);
  return {};
}

// Which endpoints each project branch holds context for; a branch is scanned again only
// when its head moved.
qel::Result<void, std::string> rescan_trees(Rebuild& r) {
  auto& w = r.w;
  w.project_branches.clear();
  std::set<std::string> project_branch_names;
  for (const auto& [branch, head] : r.branches)
    if (branch.starts_with("p-")) {
      // The branch "p-demo" stands for project "demo". The order of the listing is kept, and it
      // becomes the order of an endpoint's context projects.
      w.project_branches.emplace_back(branch.substr(2), branch);
      project_branch_names.insert(branch);
    }
  if (!r.store_exists || r.branches.empty()) {
    w.tree_cache.clear();
    return {};
  }
  // Drops the trees of branches that no longer exist, so they stop counting as context for any
  // endpoint.
  std::erase_if(w.tree_cache, [&](const auto& e) { return !project_branch_names.contains(e.first); });
  for (const auto& [branch, head] : r.branches) {
    if (!branch.starts_with("p-")) continue;
    if (auto it = w.tree_cache.find(branch); it != w.tree_cache.end() && it->second.head == head) continue;
    auto files = store::git::list_tree_files(w.paths.seed, head);
    if (!files) return std::unexpected("tree scan " + branch + ": " + files.error().text);
    TreeCacheEntry entry{head, {}};
    for (const auto& f : *files) {
      auto slash = f.find('/');
      // Only a context file exactly one directory deep counts: "ep1/project-context.md" adds
      // "ep1", while "ep1/sub/project-context.md" leaves "sub/project-context.md" after the first
      // slash and does not match.
      if (slash != std::string::npos && slash > 0 && std::string_view(f).substr(slash + 1) == kContextFile)
        entry.endpoint_dirs.insert(f.substr(0, slash));
    }
    // Stored branch by branch, so if a later scan fails the next cycle need not repeat the ones
    // already done.
    w.tree_cache[branch] = std::move(entry);
    ++r.report.counters.tree_scans;
  }
  return {};
}

store::EndpointProject endpoint_project(Rebuild& r, const EndpointRecord& rec, CwdCacheCounts& counts) {
  auto& w = r.w;
  auto sessions = store::sessions_log::read_all(rec.dir);
  std::vector<std::string> context;
  for (const auto& [project, branch] : w.project_branches)
    if (auto it = w.tree_cache.find(branch); it != w.tree_cache.end() && it->second.endpoint_dirs.contains(rec.id))
      context.push_back(project);
  auto refs = derive_refs(sessions, rec.cwd, context, w.paths.home, w.cwd_cache, counts);
  store::EndpointProject e;
  // With no refs the endpoint still gets an entry, only without a project.
  if (!refs.empty()) {
    e.project_id = refs.front().id;
    e.display = refs.front().display;
    e.source = refs.front().source;
  }
  e.updated_ms = r.now_ms;
  e.refs = std::move(refs);
  return e;
}

// The next index: every endpoint derived again on a full rebuild, else only those the
// batch names, over the published one.
store::ProjectIndex derive_index(Rebuild& r, bool full) {
  auto& w = r.w;
  const auto records = list_endpoints(w.paths.vunery);
  store::ProjectIndex next;
  next.generated_ms = r.now_ms;
  next.source_generation = r.generation;
  // A partial rebuild reads `w.current` without a check; this holds because rebuild_publish asks
  // for a full one whenever it is empty.
  if (!full) {
    next.endpoints = w.current->endpoints;
    next.cwds = w.current->cwds;
    for (const auto& id : r.batch.endpoints) {
      bool present = false;
      for (const auto& rec : records) present = present || rec.id == id;
      // A named endpoint that is no longer on disk leaves the index here. A full rebuild starts
      // from an empty map and needs no such step.
      if (!present) next.endpoints.erase(id);
    }
  }
  CwdCacheCounts counts;
  for (const auto& rec : records) {
    if (!full && !r.batch.endpoints.contains(rec.id)) continue;
    next.endpoints[rec.id] = endpoint_project(r, rec, counts);
  }
  r.report.counters.derivations = counts.derivations;
  w.stats.cwd_cache_hits += counts.hits;
  w.stats.cwd_cache_misses += counts.misses;
  // Must follow the loop above, since deriving the endpoints is what fills the cache. Directories
  // found to have no project are left out.
  for (const auto& [key, entry] : w.cwd_cache)
    if (entry.identity) next.cwds[key] = store::CwdProject{entry.identity->id, entry.identity->display};
  return next;
}

qel::Result<void, std::string> publish(Rebuild& r, store::ProjectIndex next) {
  auto& w = r.w;
  // The save comes before any change to the writer. If it fails, the published generation stays
  // the old one, so a generation that moved still counts as changed in the next cycle.
  if (auto saved = store::project_index::save(w.paths.index_file, next); !saved)
    return std::unexpected("publish: " + saved.error().text);
  if (w.repair_pending) {
    ++w.stats.repairs;
    w.repair_pending = false;
  }
  w.published_generation = r.generation;
  w.stats.source_generation = r.generation;
  w.stats.generated_ms = r.now_ms;
  // These counts are read from `next` and so must come before it is moved into `current`.
  w.stats.endpoints = next.endpoints.size();
  w.stats.projects = distinct_projects(next);
  w.current = std::move(next);
  add_counters(w.stats.cumulative, r.report.counters);
  w.stats.last_cycle = r.report.counters;
  return {};
}

}  // namespace

qel::Result<CycleReport, std::string> rebuild_publish(IndexWriter& w, const InvalidationBatch& batch, bool force) {
  Rebuild r{w, batch};
  // A directory named in the batch is identified afresh even if its marker looks the same.
  for (const auto& dir : batch.cwds) w.cwd_cache.erase(store::normalize_slashes(dir));
  QEL_TRY_VOID(enumerate_branches(r));
  // Decides two things: whether there is work at all, and whether it covers every endpoint. With
  // the generation unmoved and no force, a batch naming only ep1 derives ep1 alone over the
  // published index; an empty batch saves nothing and only updates the stats.
  const bool changed = r.generation != w.published_generation || force || !w.current;
  if (!changed && batch.endpoints.empty() && batch.cwds.empty()) {
    w.stats.cumulative.branch_enumerations += r.report.counters.branch_enumerations;
    w.stats.last_cycle = {r.report.counters.branch_enumerations, 0, 0};
    r.report.unchanged = true;
    return finish_cycle(r);
  }
  // The trees come first because deriving an endpoint looks up its context projects in the tree
  // cache.
  QEL_TRY_VOID(rescan_trees(r));
  QEL_TRY_VOID(publish(r, derive_index(r, changed)));
  r.report.published = true;
  return finish_cycle(r);
}

namespace {

InvalidationBatch read_batch(const Path& dir) {
  auto set = store::syncmerge::fold_invalidations(store::syncmerge::drain_invalidations(dir));
  return InvalidationBatch{std::move(set.ids), std::move(set.cwds), set.global};
}

void cycle(IndexWriter& w, const InvalidationBatch& batch, bool force) {
  // A failure stops here and does not end the watcher. The stats carry the error and keep the
  // refresh marked as pending.
  if (auto r = rebuild_publish(w, batch, force); !r) {
    w.stats.last_error = r.error();
    ++w.stats.stale_reads;
    w.stats.last_run_ms = platform::clock::now_ms();
    w.stats.pending_refresh = true;
    write_stats(w);
  }
}

}  // namespace

void watcher_loop(std::stop_token stop) {
  // Being set is what counts; even an empty value turns the writer off.
  if (std::getenv("QEL_PROJINDEX_DISABLE")) return;
  const std::uint64_t poll_ms = env_u64("QEL_PROJINDEX_POLL_MS", 500);
  const std::uint64_t debounce_ms = env_u64("QEL_PROJINDEX_DEBOUNCE_MS", 250);
  const std::uint64_t periodic_ms = env_u64("QEL_PROJINDEX_PERIODIC_MS", 300000);
  IndexWriter w = open_writer(writer_paths());
  // Written before the first cycle, so readers of the stats can see that a refresh is pending
  // while it runs.
  write_stats(w);
  {
    // Endpoints made or moved while no brain ran left no invalidation it could read:
    // the first cycle derives every endpoint again.
    auto batch = read_batch(w.paths.invalidations);
    batch.global = true;
    cycle(w, batch, true);
  }
  // Invalidations are looked for when one is written, not every poll: in their
  // directory, or for that directory's making while there is none; what cannot be
  // watched is looked at every poll as before.
  const auto& inv = w.paths.invalidations;
  const auto step = std::chrono::milliseconds(poll_ms);
  std::optional<platform::fs::DirWatch> watch;
  bool in_dir = false;
  auto rewatch = [&] {
    std::error_code ec;
    in_dir = std::filesystem::is_directory(inv, ec);
    if (in_dir)
      watch.emplace(inv, std::vector<std::string>{}, step);
    else
      watch.emplace(inv.parent_path(), std::vector<std::string>{inv.filename().string()}, step);
  };
  rewatch();
  using Clock = std::chrono::steady_clock;
  auto periodic_at = Clock::now() + std::chrono::milliseconds(periodic_ms);
  while (!stop.stop_requested()) {
    if (!watch->wait(stop, periodic_at) && stop.stop_requested()) return;
    // Done before the check for pending invalidations, so one written before the new watch stood
    // is still found in this round.
    if (!in_dir || !watch->watching()) rewatch();
    if (stop.stop_requested()) return;
    const bool due = Clock::now() >= periodic_at;
    if (store::syncmerge::invalidations_pending(w.paths.invalidations)) {
      // Waiting before the batch is read lets a burst of writes end up in one cycle, by default
      // those within 250 ms.
      if (!platform::threads::nap(stop, std::chrono::milliseconds(debounce_ms))) return;
      w.stats.pending_refresh = true;
      write_stats(w);
    } else if (!due) {
      continue;
    }
    auto batch = read_batch(w.paths.invalidations);
    if (due) {
      batch.global = true;
      // Counted from now and not from the time that was due, so periods missed during a long cycle
      // are not made up one after another.
      periodic_at = Clock::now() + std::chrono::milliseconds(periodic_ms);
      cycle(w, batch, true);
    } else if (batch.global || !batch.endpoints.empty() || !batch.cwds.empty()) {
      cycle(w, batch, false);
    }
  }
}

}  // namespace qel::brain::projindex
