// What a background daemon needs of the system beyond plain child processes:
// detached starts that outlive the caller's session, starts under another user,
// standard-stream redirection, process-group kills, and a watcher process that kills
// registered process groups when its owner goes away for any reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"
#include "platform/result.hpp"

namespace qel::platform::daemonize {

// The identity a de-elevated child runs as.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The passwd entry of a uid: name, home and shell.
struct UserEntry {
  std::string name;
  std::string home;
  std::string shell;
  gid_t gid = 0;
};
std::optional<UserEntry> user_entry(uid_t uid);
// getgrouplist of the user, with `gid` first.
std::vector<gid_t> user_groups(const std::string& name, gid_t gid);

// Starts `opts.program` in a new session that is no child of the caller (fork, setsid,
// fork again): standard input is the null device, standard output and error go to
// `opts.stdout_fd` (when set) or the null device, and no other descriptor is
// inherited. `opts.env`/`opts.env_remove` change the inherited environment; with
// `replace_env` the child gets exactly `opts.env`. With credentials the child drops to
// them before exec. Returns the new process's id once it has executed the program.
struct DetachedSpawn {
  SpawnOptions opts;
  bool replace_env = false;
  std::optional<Credentials> as;
};
qel::Result<pid_t, IoError> spawn_detached(const DetachedSpawn& spec);

// Send and receive time-outs on a socket; 0 clears them.
qel::Result<void, IoError> set_io_timeout(int fd, std::uint32_t ms);

// Opens `path` for appending (created 0644 when missing).
qel::Result<Fd, IoError> open_append(const std::filesystem::path& path);
// Makes `fd` the process's standard error.
qel::Result<void, IoError> replace_stderr(int fd);
// Standard error is a pipe.
bool stderr_is_pipe();
// The null device onto standard input, output and error.
void null_stdio();
// Leaves the controlling terminal's session (when not already a session leader) and
// points the standard streams at the null device.
void detach_console();

// kill(-pgid, sig); a group that is gone is no error.
qel::Result<void, IoError> kill_group(pid_t pgid, int sig);
// kill(pid, sig); a process that is gone is no error.
qel::Result<void, IoError> kill_pid(pid_t pid, int sig);

// The effective user is root.
bool euid_is_root();

// A small process that holds the read end of a pipe whose write end only its owner
// holds. Process groups registered with add() are killed (SIGKILL) when the owner
// closes the pipe or ends in any way. The watcher leaves the terminal's process group
// and ignores the terminal's signals, so that a ^C that ends the owner still lets it
// do its work.
class GroupWatcher {
 public:
  static qel::Result<GroupWatcher, IoError> start();
  GroupWatcher() = default;
  GroupWatcher(GroupWatcher&&) noexcept = default;
  GroupWatcher& operator=(GroupWatcher&&) noexcept = default;

  // Registers one more group; a failed write is returned.
  qel::Result<void, IoError> add(pid_t pgid) const;
  // Forgets every group registered so far (after the owner killed them itself).
  qel::Result<void, IoError> forget_all() const { return add(0); }
  pid_t pid() const { return pid_; }

 private:
  Fd write_;
  pid_t pid_ = -1;
};

}  // namespace qel::platform::daemonize
