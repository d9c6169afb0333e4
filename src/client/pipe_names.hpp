// The daemon's pipe names and pid file, derived from the state home alone so that
// every process of one home finds the same daemon.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace qel::client
