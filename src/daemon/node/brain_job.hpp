// The brain's process tree, held so that stopping the daemon leaves none of it
// behind: every brain runs as the leader of its own process group, the groups are
// killed at shutdown, and a watcher process kills them when the daemon ends without
// its shutdown (killed, crashed).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/proc/daemonize.hpp"

namespace qel::daemon {

class BrainJob {
 public:
  // Shared by daemon start-up and the brain supervisor.
  std::vector<pid_t> groups() const;
  bool kill_on_close() const { return watcher_.has_value(); }

 private:
  friend std::shared_ptr<BrainJob> brain_job_create_with(bool);
  friend void brain_job_assign(BrainJob&, pid_t);
  friend void brain_job_terminate(BrainJob&);
  mutable std::mutex mu_;
  std::vector<pid_t> groups_;
  std::optional<platform::daemonize::GroupWatcher> watcher_;
};

// Internal entry points behind brain_job::*; `watch` false skips the watcher (tests).
std::shared_ptr<BrainJob> brain_job_create_with(bool watch);
void brain_job_assign(BrainJob& job, pid_t brain_pid);
void brain_job_terminate(BrainJob& job);

namespace brain_job {

// Never fails. Without a watcher it logs "REAP_JOB_LIMIT_FAIL: kill-on-close not
// set; brain subtree may orphan" and is still used for assign and terminate.
inline std::shared_ptr<BrainJob> create() { return brain_job_create_with(true); }
// Enrols a just-started brain (already the leader of its own group). A brain that is
// not its group's leader logs "REAP_JOB_ASSIGN_FAIL: brain not enrolled; its subtree
// may orphan on stop".
inline void assign(const std::shared_ptr<BrainJob>& job, pid_t brain_pid) {
  if (job) brain_job_assign(*job, brain_pid);
}
// Kills every enrolled group and the descendants of their leaders. A kill the system
// refuses logs "REAP_JOB_TERMINATE_FAIL: brain subtree NOT reaped ({error}); ...".
inline void terminate(const std::shared_ptr<BrainJob>& job) {
  if (job) brain_job_terminate(*job);
}

}  // namespace brain_job
}  // namespace qel::daemon
