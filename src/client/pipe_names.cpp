#include "client/pipe_names.hpp"

#include <cstdio>

#include "platform/siphash.hpp"
#include "store/perch/perch.hpp"

namespace qel::client {

std::string socket_hash_of(const std::filesystem::path& home) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(platform::path_hash(home.native())));
  return buf;
}

std::string socket_hash() { return socket_hash_of(store::perch::home_dir()); }

namespace {
std::string named(const char* prefix) { return std::string(prefix) + socket_hash() + ".sock"; }
}  // namespace

std::string seed_socket_name() { return named("qel-daemon-seed-"); }
std::string broker_socket_name() { return named("qel-daemon-broker-"); }
std::string digest_socket_name() { return named("qel-daemon-digest-"); }
std::string drive_socket_name() { return named("qel-daemon-drive-"); }
std::string tunnel_socket_name() { return named("qel-daemon-tunnel-"); }
std::string service_socket_name() { return named("qel-daemon-service-"); }

std::filesystem::path pid_path() { return store::perch::home_dir() / "daemon.pid"; }

}  // namespace qel::client
