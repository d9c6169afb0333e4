// Child processes: spawning (optionally under a new pseudo-terminal), signalling
// through a pidfd so that a reaped and reused pid is never hit, and waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::platform {

// An exit as the system reports it: the code, or 128 + signal for a signalled child.
struct ExitStatus {
  std::uint32_t code = 0;
  std::optional<int> signal;
  bool success() const { return code == 0 && !signal; }
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 where the system gave none.
  int pidfd() const { return pidfd_.get(); }
  // Sends a signal unless the child has already been reaped.
  qel::Result<void, IoError> signal(int sig) const;
  // Blocks until the child exits and reaps it; later calls return the same status.
  qel::Result<ExitStatus, IoError> wait();
  // Non-blocking: the status when the child has exited (and reaps it).
  qel::Result<std::optional<ExitStatus>, IoError> try_wait();
  // Waits at most `limit` for the exit, woken by the pidfd as the child ends; the status
  // (and the child reaped) once it has, none while it still runs.
  qel::Result<std::optional<ExitStatus>, IoError> wait_for(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  Fd pidfd_;
  mutable std::mutex mu_;
  std::optional<ExitStatus> status_;
};

struct SpawnOptions {
  std::string program;                       // path or bare name (searched on PATH by exec)
  std::vector<std::string> args{};           // without argv[0]
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> env{};  // set over the inherited environment
  std::vector<std::string> env_remove{};     // names removed from the inherited environment
  bool new_session = false;                  // setsid() in the child
  bool new_process_group = false;            // setpgid(0,0) in the child
  bool die_with_parent = false;              // PR_SET_PDEATHSIG(SIGKILL)
  // Standard streams: -1 inherits; otherwise the descriptor is dup'ed onto 0/1/2.
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  bool null_stdio = false;                   // /dev/null for streams left at -1
};

// The running executable's path, as the kernel names it (without the " (deleted)"
// it adds once the file was replaced).
qel::Result<std::filesystem::path, IoError> current_exe();

// Spawns a child; exec failures are reported to the caller (not as a dead child).
qel::Result<ChildProcess, IoError> spawn(const SpawnOptions& opts);

struct PtyChild {
  ChildProcess child;
  Fd master;  // CLOEXEC; EIO on read is end of output
};

struct PtySpawnError {
  bool child_started;  // false: no terminal could be opened; true: the program did not start
  IoError error;
};

// Spawns `opts` as the session leader of a new pseudo-terminal of rows x cols with the
// slave as its controlling terminal and standard streams. The child runs with the
// user's file mask (platform/umask.hpp), not the private one of qel itself.
qel::Result<PtyChild, PtySpawnError> spawn_pty(const SpawnOptions& opts, std::uint16_t rows,
                                                 std::uint16_t cols);

qel::Result<void, IoError> set_winsize(int master_fd, std::uint16_t rows, std::uint16_t cols,
                                         std::uint16_t xpixel = 0, std::uint16_t ypixel = 0);

}  // namespace qel::platform
