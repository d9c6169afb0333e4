#include "client/daemon_control.hpp"

#include <signal.h>

#include <charconv>
#include <thread>

#include "client/ipc.hpp"
#include "client/launch.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "platform/local_socket.hpp"
#include "platform/proc/daemonize.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/proctree.hpp"
#include "platform/result.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::client {

namespace {

bool answers_within(std::chrono::milliseconds bound) {
  return seedmap::ping_within(seed_socket_name(), bound).has_value();
}

// Waits in the start window; true when the daemon answered.
bool wait_in_start_window() {
  for (int waits = 0;;) {
    if (answers_within(start_window_ping_bound)) return true;
    if (waits == start_window_waits) return false;
    std::this_thread::sleep_for(start_window_step);
    ++waits;
  }
}

// The spawn lock, or a warning and none: a start goes on unserialized rather than not at all.
std::optional<platform::FileLock> spawn_lock() {
  auto lock = markers::lock_daemon_spawn();
  if (lock) return std::move(*lock);
  proto::oneline::emit("DAEMON_SPAWN_LOCK_WARN: " + lock.error().text + " — spawning unserialized");
  return std::nullopt;
}

}  // namespace

bool is_running() { return seedmap::ping(seed_socket_name()).has_value(); }

std::optional<std::string> daemon_silent() {
  if (auto s = ipc::daemon_silence()) return s->words;
  // A command that asked the daemon nothing still tells of one held stopped: what it
  // left for the daemon waits until that one goes on.
  if (auto pid = recorded_daemon_pid(); pid && platform::proc::is_stopped(*pid) && serves_home(*pid))
    return silent_daemon_text(*pid, true);
  return std::nullopt;
}

std::string silent_daemon_text(std::uint32_t pid, bool stopped) {
  const std::string who = pid ? "the daemon of this state home (pid " + std::to_string(pid) + ")"
                              : std::string("the daemon of this state home");
  const std::string state = stopped ? "its process is stopped (Ctrl-Z, a debugger or SIGSTOP leaves it so)"
                                    : "it is stopped or wedged";
  const std::string cont = pid ? "`kill -CONT " + std::to_string(pid) + "` lets a stopped one go on, "
                               : std::string();
  return who + " takes connections but does not answer: " + state + " — " + cont +
         "`qel node stop --force` ends it";
}

std::optional<std::string> start_fault() {
  if (auto home = store::perch::home_fault()) return home;
  if (auto dir = platform::runtime_dir(); !dir) return dir.error().text;
  return std::nullopt;
}

namespace {

// A daemon that takes connections and does not answer: a stopped one is let go on and
// asked to stop as any other; one that still does not answer is killed with its tree.
StopOutcome end_silent(const ipc::DaemonSilence& s) {
  if (s.pid == 0 || !serves_home(s.pid)) return {StopOutcome::Kind::Failed, s.words};
  const auto born = platform::proc::creation_time(s.pid);
  auto gone = [&] { return !born || platform::proc::pid_liveness(true, s.pid, true, *born) != 0; };
  // Only the process that serves this home, checked just above, is signalled.
  if (s.stopped) (void)platform::daemonize::kill_pid(static_cast<pid_t>(s.pid), SIGCONT);
  if (!s.stopped || !seedmap::stop_barrier(seed_socket_name())) platform::proctree::kill_tree(s.pid);
  const auto deadline = std::chrono::steady_clock::now() + stop_exit_bound;
  while (!gone()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return {StopOutcome::Kind::Failed, "the daemon (pid " + std::to_string(s.pid) + ") did not answer and has not " +
                                             "exited after " + std::to_string(stop_exit_bound.count()) +
                                             " s — end it with `kill -KILL " + std::to_string(s.pid) + "`"};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {StopOutcome::Kind::Stopped, {}};
}

}  // namespace

StopOutcome stop() {
  if (!is_running()) {
    if (auto s = ipc::daemon_silence()) return end_silent(*s);
    return {StopOutcome::Kind::NotRunning, {}};
  }
  // The process that answers now: its seed pipe closes first, its broker and network
  // sockets only as it ends, and a start before then could not bind them.
  // A pid file copied with the home names another home's daemon: that one is neither
  // waited for nor named to be killed (0: none to wait for).
  std::uint32_t pid = 0;
  if (auto recorded = recorded_daemon_pid(); recorded && serves_home(*recorded)) pid = *recorded;
  std::optional<platform::proc::FileTime> born;
  if (pid != 0) born = platform::proc::creation_time(pid);
  auto r = seedmap::stop_barrier(seed_socket_name());
  if (!r) return {StopOutcome::Kind::Failed, r.error().text};
  if (pid != 0 && born) {
    const auto deadline = std::chrono::steady_clock::now() + stop_exit_bound;
    while (platform::proc::pid_liveness(true, pid, true, *born) == 0) {
      if (std::chrono::steady_clock::now() >= deadline)
        return {StopOutcome::Kind::Failed,
                "the daemon (pid " + std::to_string(pid) + ") stopped serving but has not exited after " +
                    std::to_string(stop_exit_bound.count()) + " s, so its sockets are still held — a start now would " +
                    "run without a broker; end it with `kill " + std::to_string(pid) + "`"};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return {StopOutcome::Kind::Stopped, {}};
}

StartOutcome start_and_wait_with(const Launcher& launch) {
  if (auto why = start_fault()) return {StartOutcome::Kind::Failed, *why};
  if (auto c = markers::clear_stop_inhibit(); !c) proto::oneline::emit("DAEMON_INHIBIT_CLEAR_WARN: " + c.error().text);
  if (is_running()) return {StartOutcome::Kind::AlreadyRunning, {}};
  if (auto silent = daemon_silent()) return {StartOutcome::Kind::Failed, *silent};
  // As for an automatic start: a second start waits for the first one's daemon and then
  // finds it, whatever runtime directory either was given.
  auto lock = spawn_lock();
  if (is_running()) return {StartOutcome::Kind::AlreadyRunning, {}};
  if (auto l = launch(); !l) return {StartOutcome::Kind::Failed, l.error().text};
  if (wait_in_start_window()) return {StartOutcome::Kind::Started, {}};
  return {StartOutcome::Kind::Failed, std::string(start_window_timeout_text)};
}

StartOutcome start_and_wait() { return start_and_wait_with([] { return launch::run_ladder(); }); }

AutostartOutcome autostart_with(const Launcher& launch) {
  if (auto why = start_fault()) return {AutostartOutcome::Kind::Failed, *why};
  auto declined = [] {
    proto::oneline::emit("DAEMON_START_DECLINED: " + std::string(declined_text));
    return AutostartOutcome{AutostartOutcome::Kind::Declined, {}};
  };
  if (is_running()) return {AutostartOutcome::Kind::AlreadyRunning, {}};
  if (auto silent = daemon_silent()) return {AutostartOutcome::Kind::Failed, *silent};
  if (markers::stop_inhibited()) return declined();
  auto lock = spawn_lock();
  if (is_running()) return {AutostartOutcome::Kind::AlreadyRunning, {}};
  if (markers::stop_inhibited()) return declined();
  proto::oneline::emit("DAEMON_AUTOSTART: no daemon and no standing operator stop — starting one");
  if (auto l = launch(); !l) return {AutostartOutcome::Kind::Failed, l.error().text};
  if (wait_in_start_window()) return {AutostartOutcome::Kind::Started, {}};
  return {AutostartOutcome::Kind::Failed, std::string(start_window_timeout_text)};
}

AutostartOutcome autostart() { return autostart_with([] { return launch::run_ladder(); }); }

qel::Result<void, std::string> ensure_running() {
  auto a = autostart();
  if (a.kind == AutostartOutcome::Kind::Failed) return std::unexpected(a.error);
  return {};
}

namespace markers {

std::filesystem::path stop_inhibit_path() { return store::perch::home_dir() / "daemon-stop.inhibit"; }

bool stop_inhibited() { return platform::fs::exists_no_follow(stop_inhibit_path()); }

qel::Result<void, platform::IoError> write_stop_inhibit() {
  auto home = store::perch::home_dir();
  if (auto d = platform::fs::create_dirs(home); !d) return d;
  // Atomic and durable: a stop that a crash half-wrote must still hold autostart off.
  return store::save_state(
      stop_inhibit_path(), "stopped_by_operator_at_epoch_secs=" + std::to_string(platform::clock::now_secs()) + "\n",
      true);
}

qel::Result<void, platform::IoError> clear_stop_inhibit() {
  auto r = platform::fs::remove_file(stop_inhibit_path());
  if (!r && !r.error().is(platform::IoKind::NotFound)) return r;
  return {};
}

qel::Result<platform::FileLock, platform::IoError> lock_daemon_spawn() {
  auto home = store::perch::home_dir();
  if (auto d = platform::fs::create_dirs(home); !d) return std::unexpected(d.error());
  return platform::FileLock::acquire(home / "daemon-spawn.lock", platform::FileLock::Mode::Exclusive);
}

qel::Result<platform::FileLock, platform::IoError> claim_home() {
  if (auto d = platform::fs::create_dirs(store::perch::home_dir()); !d) return std::unexpected(d.error());
  return platform::FileLock::try_acquire(serve_lock_path(), platform::FileLock::Mode::Exclusive);
}

std::string already_served_text() {
  std::string where;
  if (auto pid = recorded_daemon_pid()) where = "pid " + std::to_string(*pid);
  auto dir = recorded_socket_dir();
  if (!dir)
    if (auto found = pid_file_sockets(seed_socket_name())) dir = found->dir;
  if (dir) where += (where.empty() ? "" : ", ") + std::string("sockets in ") + *dir;
  return "a daemon already serves the state home " + store::perch::home_dir().string() +
         (where.empty() ? "" : " (" + where + ")") +
         " — this one serves nothing; `qel node status` shows it, `qel node stop` ends it";
}

}  // namespace markers
}  // namespace qel::client
