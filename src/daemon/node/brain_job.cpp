/*
 * Tracks the process groups of started brains and kills them together with descendants that moved
 * to other groups. Assignment records a group in the job and, when there is one, in the watcher;
 * termination walks the recorded groups and then tells the watcher to forget them. The job's mutex
 * guards the group list during both.
 */
#include "daemon/node/brain_job.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "platform/proc/proc.hpp"
#include "proto/oneline.hpp"

namespace qel::daemon {

namespace dz = platform::daemonize;

namespace {

// Every descendant of `root` in the snapshot, parents before children.
std::vector<std::uint32_t> descendants_of(std::uint32_t root) {
  auto snap = platform::proc::process_snapshot();
  std::vector<std::uint32_t> out;
  // Walks the tree level by level. For root 100 with pairs 101 under 100 and 102 under 101, the
  // rounds find 101, then 102, then nothing. Skipping pids already found ends the walk even if the
  // snapshot contains a loop.
  std::vector<std::uint32_t> frontier{root};
  while (!frontier.empty()) {
    std::vector<std::uint32_t> next;
    for (auto [pid, ppid] : snap)
      if (std::find(frontier.begin(), frontier.end(), ppid) != frontier.end() && pid != root &&
          std::find(out.begin(), out.end(), pid) == out.end()) {
        out.push_back(pid);
        next.push_back(pid);
      }
    frontier = std::move(next);
  }
  return out;
}

}  // namespace

std::vector<pid_t> BrainJob::groups() const {
  std::lock_guard g(mu_);
  return groups_;
}

std::shared_ptr<BrainJob> brain_job_create_with(bool watch) {
  auto job = std::make_shared<BrainJob>();
  if (watch) {
    auto w = dz::GroupWatcher::start();
    if (w) job->watcher_.emplace(std::move(*w));
  }
  if (!job->watcher_) proto::oneline::emit("REAP_JOB_LIMIT_FAIL: kill-on-close not set; brain subtree may orphan");
  return job;
}

void brain_job_assign(BrainJob& job, pid_t brain_pid) {
  // To kill(), 0 means the caller's own group and -1 every process it may signal, so such values
  // must not reach the list. A pid that leads no group would name a group that is not the brain's.
  if (brain_pid <= 1 || ::getpgid(brain_pid) != brain_pid) {
    proto::oneline::emit("REAP_JOB_ASSIGN_FAIL: brain not enrolled; its subtree may orphan on stop");
    return;
  }
  std::lock_guard g(job.mu_);
  if (std::find(job.groups_.begin(), job.groups_.end(), brain_pid) == job.groups_.end())
    job.groups_.push_back(brain_pid);
  if (job.watcher_) (void)job.watcher_->add(brain_pid);
}

void brain_job_terminate(BrainJob& job) {
  std::lock_guard g(job.mu_);
  std::optional<platform::IoError> failure;
  for (pid_t group : job.groups_) {
    // Children that left the group are found through the leader while it lives.
    auto strays = descendants_of(static_cast<std::uint32_t>(group));
    // The strays were collected first because killing the leader reparents its children and breaks
    // the link to them. Only the first failure is kept, and the remaining kills still go ahead.
    if (auto r = dz::kill_group(group, SIGKILL); !r && !failure) failure = r.error();
    for (auto pid : strays)
      if (auto r = dz::kill_pid(static_cast<pid_t>(pid), SIGKILL); !r && !failure) failure = r.error();
  }
  if (failure) {
    proto::oneline::emit("REAP_JOB_TERMINATE_FAIL: brain subtree NOT reaped (" + failure->text +
                         "); its processes may still be running and the daemon holds no other handle to reach them");
    return;
  }
  // Reached only when no kill failed; after a failure the watcher keeps its groups and can still
  // act on them when the daemon ends.
  if (job.watcher_) (void)job.watcher_->forget_all();
}

}  // namespace qel::daemon
