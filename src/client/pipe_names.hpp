// The daemon's pipe names and pid file, derived from the state home alone so that
// every process of one home finds the same daemon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::client {

// The state home as every process of it names it: absolute, its symlinks resolved, so
// that a home reached through a link names the same sockets as through its real path.
std::filesystem::path resolved_home(const std::filesystem::path& home);

// 16 lower-case hex digits of the path hash of the current state home, resolved.
std::string socket_hash();
std::string socket_hash_of(const std::filesystem::path& home);

std::string seed_socket_name();
std::string broker_socket_name();
std::string digest_socket_name();
std::string drive_socket_name();
std::string tunnel_socket_name();
std::string service_socket_name();

std::filesystem::path pid_path();

// daemon.lock in the state home: held by the daemon that serves the home for as long
// as it runs, so that no second one takes the home, whatever its runtime directory.
std::filesystem::path serve_lock_path();
// daemon.sockets in the state home: the runtime directory where that daemon bound its
// sockets, so that a command run with another one (cron, su) still finds it.
std::filesystem::path sockets_record_path();
// The recorded directory; none when there is no usable record. A record a killed daemon
// left names a directory where nothing answers.
std::optional<std::string> recorded_socket_dir();
// Written atomically by the daemon that holds daemon.lock, and removed as it stops.
qel::Result<void, platform::IoError> record_socket_dir(const std::string& dir);
void forget_socket_dir();

// daemon.pid as the daemon wrote it; none when missing or not a pid.
std::optional<std::uint32_t> recorded_daemon_pid();

// Whether the process serves this state home: the home it resolves from its own
// environment is this very directory. False when that cannot be known.
bool serves_home(std::uint32_t pid);

// Where the process daemon.pid names listens for the pipe `name`: a daemon of an older
// build takes no lock and writes no record, and one started through another spelling
// of the home names its sockets by that one. Only a live process that serves this home
// and listens on a socket of the pipe's kind counts, and under another hash only one
// that started before the pid file was written (not one that reuses the pid); `name` is
// the socket's own name, of this home's hash or another.
struct PidFileSockets {
  std::uint32_t pid = 0;
  std::string dir;
  std::string name;
};
std::optional<PidFileSockets> pid_file_sockets(std::string_view name);

}  // namespace qel::client
