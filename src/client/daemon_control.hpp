// Daemon control from the command line: whether this state home's daemon runs (it
// answers a seed ping), starting one in the background and waiting for it, the
// automatic start that respects an operator's stop, and the stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/fs/flock.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::client {

struct StopOutcome {
  enum class Kind : std::uint8_t { NotRunning, Stopped, Failed } kind = Kind::NotRunning;
  std::string error;
};
struct StartOutcome {
  enum class Kind : std::uint8_t { AlreadyRunning, Started, Failed } kind = Kind::AlreadyRunning;
  std::string error;
};
struct AutostartOutcome {
  enum class Kind : std::uint8_t { AlreadyRunning, Started, Declined, Failed } kind = Kind::AlreadyRunning;
  std::string error;
};

// The start window: 200 waits of 25 ms, counted by waits.
inline constexpr int start_window_waits = 200;
inline constexpr std::chrono::milliseconds start_window_step{25};
// How long one ping inside the start window may take, so that a process that holds
// the pipe without answering cannot stretch the window.
inline constexpr std::chrono::milliseconds start_window_ping_bound{250};
inline constexpr std::string_view start_window_timeout_text = "daemon did not come up within the start window";
inline constexpr std::string_view declined_text = "daemon stopped by operator — qel node start to resume";

// The seed pipe answers a ping. A daemon that takes the ping and does not answer is not
// running for this, and is found silent (ipc::daemon_silence): see daemon_silent below.
bool is_running();
// The daemon of this home took a connection of this process and does not answer (the
// finding of ipc::daemon_silence while it holds), or the process daemon.pid names is
// held stopped: the words to tell, none otherwise.
std::optional<std::string> daemon_silent();
// What a command that met such a daemon says of it, in one place: which process, that
// it takes connections but does not answer, and what the user can do.
std::string silent_daemon_text(std::uint32_t pid, bool stopped);
// Why no daemon can serve this state home (the home is not a directory, or the
// runtime directory for its sockets is not ours alone), with what to do; none when
// one can. The starts below refuse at once on it, launching nothing.
std::optional<std::string> start_fault();

// Asks the daemon to stop, then waits until its process is gone (and with it every
// socket it held), at most `stop_exit_bound`; one still there then is a failure. A
// daemon found silent is let go on first when it is stopped and asked so; one that
// still does not answer is killed, with its process tree.
StopOutcome stop();
inline constexpr std::chrono::seconds stop_exit_bound{15};
StartOutcome start_and_wait();
AutostartOutcome autostart();
// Already running, started and declined are success; a failed start is its error.
qel::Result<void, std::string> ensure_running();

// How a detached daemon is launched; the launch ladder unless a test gives another.
using Launcher = std::function<qel::Result<void, platform::IoError>()>;
StartOutcome start_and_wait_with(const Launcher& launch);
AutostartOutcome autostart_with(const Launcher& launch);

namespace markers {

// daemon-stop.inhibit in the state home.
std::filesystem::path stop_inhibit_path();
bool stop_inhibited();
// "stopped_by_operator_at_epoch_secs={now}" and a line feed, written atomically and
// durably, creating the state home when needed.
qel::Result<void, platform::IoError> write_stop_inhibit();
// An absent marker is success.
qel::Result<void, platform::IoError> clear_stop_inhibit();
// Exclusive lock on daemon-spawn.lock in the state home (created when missing); waits.
qel::Result<platform::FileLock, platform::IoError> lock_daemon_spawn();
// The daemon's own hold on daemon.lock, taken at once or not at all: another daemon
// holding it is WouldBlock. It dies with the process, so a killed daemon leaves none.
qel::Result<platform::FileLock, platform::IoError> claim_home();
// Why this process must not serve the home: another daemon already does (the pid and
// the socket directory it recorded, and what to do).
std::string already_served_text();

}  // namespace markers
}  // namespace qel::client
