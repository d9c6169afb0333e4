// Questions about processes by id, answered from /proc. Nothing here fails: what
// cannot be inspected reads as absent, unknown or false.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::platform::proc {

// The identity of a process, as recorded beside its pid and only ever compared with
// what is read again. This build records what the kernel keeps (the boot and the start
// ticks since boot, so that neither a step of the clock nor a reboot confuses it); an
// older one recorded the creation time as 100-ns intervals since 1601-01-01 UTC, worked
// out from the boot time, which moves when the clock is stepped. The two never overlap.
using FileTime = std::uint64_t;

inline constexpr FileTime kUnixEpochAsFileTime = 116444736000000000ull;
// A value in the older, wall-clock form: still compared as such where a record holds it.
constexpr bool is_wall_clock_identity(FileTime recorded) { return recorded >= kUnixEpochAsFileTime; }

// The kernel's id of this boot, read once (a process never outlives the boot it runs
// in): what a time of the steady clock, which begins again at each boot, is kept
// beside. Empty when it cannot be read.
const std::string& boot_id();

// Every live process as (pid, parent pid), in ascending pid order; zombies are left
// out. Empty when /proc cannot be listed.
std::vector<std::pair<std::uint32_t, std::uint32_t>> process_snapshot();

// The parent of a live process, from its own stat line: one read, where the snapshot
// lists every process. None for pid 0, a zombie, or a process that cannot be read.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

enum class Presence : std::uint8_t { Absent = 0, Present = 1, NoSnapshot = 2 };
Presence in_snapshot(std::uint32_t pid);

// The process exists (signal 0 is delivered, or refused for lack of rights) and is
// not a zombie. Pid 0 is false without any system call.
bool can_open(std::uint32_t pid);

// Gone when /proc is listable and the pid is absent (or a zombie); alive with its
// creation time when it is there; unknown otherwise (no /proc, pid 0, stat unreadable).
struct SnapshotGone {
  enum class Kind : std::uint8_t { Alive, Gone, Unknown } kind = Kind::Unknown;
  FileTime created = 0;  // set for Alive: what creation_time gives
  std::uint64_t start_ticks = 0;
  // Alive, and the process recorded as `recorded` (either form).
  bool is(FileTime recorded) const;
  bool operator==(const SnapshotGone&) const = default;
};
SnapshotGone snapshot_gone(std::uint32_t pid);

// The identity to record for the process, or none (pid 0, no such process, unreadable).
std::optional<FileTime> creation_time(std::uint32_t pid);

// When the process started, as a file time worked out from the boot time: for ordering
// against wall-clock times only, never as its identity (a clock step moves it).
std::optional<FileTime> start_wall_time(std::uint32_t pid);

// The one check of a recorded pid: whether `pid` is still the process that was
// recorded with the identity `started_at` (creation_time, read when the record was
// written; a record of an older build holds its wall-clock form, compared as it was).
// Only a process that runs under that id (no zombie) and whose identity reads and
// matches `started_at` is; one that is gone, another that reuses the id,
// and one whose creation time cannot be read are not.
bool is_recorded_process(std::uint32_t pid, FileTime started_at);

// is_recorded_process when the record holds a creation time; for a record written
// before the identity was (none), whether some process has the id (can_open), which
// cannot tell a reused id from the recorded process.
bool recorded_process_runs(std::uint32_t pid, std::optional<FileTime> started_at);

// Liveness of a recorded process: 0 alive (and the same process), 1 gone, 2 cannot
// tell. `strict` says a creation time was recorded with the pid; then a process whose
// creation time differs from `started_at` is another one that reuses the id.
std::uint8_t pid_liveness(bool pid_present, std::uint32_t pid, bool strict, FileTime started_at);

// The process is stopped, by a signal (job control, SIGSTOP) or a tracer; false when
// it runs, is gone or cannot be read.
bool is_stopped(std::uint32_t pid);
// How far the process has run: its state letter (R runnable or running, S, D waiting,
// T stopped, ...) and the processor time it used, in clock ticks; none when it is gone
// or cannot be read.
struct RunMark {
  char state = '?';
  std::uint64_t cpu_ticks = 0;
  bool operator==(const RunMark&) const = default;
};
std::optional<RunMark> run_mark(std::uint32_t pid);

// The executable's path (/proc/<pid>/exe), or none.
std::optional<std::string> image_path(std::uint32_t pid);
// The last component of image_path, or none.
std::optional<std::string> image_file_name(std::uint32_t pid);

// The arguments the process was started with, joined by single spaces; none for a
// process that cannot be read (or a kernel thread, which has none).
std::optional<std::string> command_line(std::uint32_t pid);

// The environment the process was started with; none when it cannot be read (another
// user's process, or one that is gone).
std::optional<std::map<std::string, std::string>> environment(std::uint32_t pid);
// The value of `name` in that environment; none when it is not set there or the
// environment cannot be read.
std::optional<std::string> environment_value(std::uint32_t pid, std::string_view name);
// The process's working directory (/proc/<pid>/cwd); none when it cannot be read or
// has been removed.
std::optional<std::string> working_directory(std::uint32_t pid);

// The paths of the AF_UNIX sockets the process listens on, sorted, as its network
// namespace's socket table names them, for the descriptors it holds; empty when either
// cannot be read.
std::vector<std::string> listening_unix_sockets(std::uint32_t pid);

}  // namespace qel::platform::proc
