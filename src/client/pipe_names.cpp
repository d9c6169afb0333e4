#include "client/pipe_names.hpp"

#include <cstdio>

#include "platform/fs/fs.hpp"
#include "platform/siphash.hpp"
#include "proto/text.hpp"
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

std::filesystem::path serve_lock_path() { return store::perch::home_dir() / "daemon.lock"; }

namespace {
constexpr const char* kSocketsRecord = "daemon.sockets";
}  // namespace

std::filesystem::path sockets_record_path() { return store::perch::home_dir() / kSocketsRecord; }

std::optional<std::string> recorded_socket_dir() {
  // Asked on a failed connect, which must not end a process that has no state home.
  auto home = store::perch::try_home_dir();
  if (!home) return std::nullopt;
  auto text = platform::fs::read_state_file(*home / kSocketsRecord);
  if (!text) return std::nullopt;
  auto dir = proto::text::trim(*text);
  // Only an absolute path of one line is a directory the daemon wrote.
  if (dir.empty() || dir.front() != '/' || dir.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(dir);
}

qel::Result<void, platform::IoError> record_socket_dir(const std::string& dir) {
  return platform::fs::write_file_atomic(sockets_record_path(), dir + "\n", false);
}

void forget_socket_dir() { (void)platform::fs::remove_file(sockets_record_path()); }

}  // namespace qel::client
