// The daemon's pipe names and pid file, derived from the state home alone so that
// every process of one home finds the same daemon.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::client {

// 16 lower-case hex digits of the path hash of the current state home.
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

}  // namespace qel::client
