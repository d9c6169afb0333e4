#include "client/pipe_names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/siphash.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::client {

std::filesystem::path resolved_home(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path abs = fs::absolute(home, ec);
  if (ec) return home;
  // Asked for every pipe name: a home that exists is resolved once, by its spelling.
  static std::mutex mu;
  static fs::path asked, answer;
  {
    std::lock_guard g(mu);
    if (!asked.empty() && asked == abs) return answer;
  }
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  // One not made yet may still become a link.
  if (fs::is_directory(real, ec)) {
    std::lock_guard g(mu);
    asked = abs;
    answer = real;
  }
  return real;
}

std::string socket_hash_of(const std::filesystem::path& home) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(platform::path_hash(resolved_home(home).native())));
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
  auto text = store::read_state(*home / kSocketsRecord);
  if (!text) return std::nullopt;
  auto dir = proto::text::trim(*text);
  // Only an absolute path of one line is a directory the daemon wrote.
  if (dir.empty() || dir.front() != '/' || dir.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(dir);
}

qel::Result<void, platform::IoError> record_socket_dir(const std::string& dir) {
  return store::save_state(sockets_record_path(), dir + "\n", false);
}

void forget_socket_dir() { (void)platform::fs::remove_file(sockets_record_path()); }

std::optional<std::uint32_t> recorded_daemon_pid() {
  auto home = store::perch::try_home_dir();
  if (!home) return std::nullopt;
  auto text = platform::fs::read_state_file(*home / "daemon.pid");
  if (!text) return std::nullopt;
  std::uint32_t n = 0;
  auto t = proto::text::trim(*text);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc{} || end != t.data() + t.size() || n == 0) return std::nullopt;
  return n;
}

namespace {

// Whether the process started no later than daemon.pid was last written: one that
// started after it only reuses the pid. Its start is known to about a second.
bool started_before_pid_file(std::uint32_t pid, const std::filesystem::path& file) {
  namespace proc = platform::proc;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  auto started = proc::start_wall_time(pid);
  if (!started) return false;
  const auto written = proc::kUnixEpochAsFileTime + static_cast<proc::FileTime>(st.st_mtim.tv_sec) * 10'000'000u +
                       static_cast<proc::FileTime>(st.st_mtim.tv_nsec) / 100u;
  constexpr proc::FileTime kSlack = 2 * 10'000'000u;
  return *started <= written + kSlack;
}

// The state home the process resolves from the environment it started with (its
// QEL_HOME, else its default), a relative one from its working directory, symlinks
// resolved; none when that cannot be known.
std::optional<std::filesystem::path> home_of_process(std::uint32_t pid) {
  namespace fs = std::filesystem;
  auto env = platform::proc::environment(pid);
  if (!env) return std::nullopt;
  auto home = store::perch::home_in_environment([&](const char* name) -> std::optional<std::string> {
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  });
  if (!home) return std::nullopt;
  fs::path path = *home;
  if (path.is_relative()) {
    auto cwd = platform::proc::working_directory(pid);
    if (!cwd) return std::nullopt;
    path = fs::path(*cwd) / path;
  }
  std::error_code ec;
  auto real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

}  // namespace

bool serves_home(std::uint32_t pid) {
  auto home = store::perch::try_home_dir();
  if (!home) return false;
  auto theirs = home_of_process(pid);
  return theirs && *theirs == resolved_home(*home);
}

std::optional<PidFileSockets> pid_file_sockets(std::string_view name) {
  auto home = store::perch::try_home_dir();
  if (!home) return std::nullopt;
  auto pid = recorded_daemon_pid();
  if (!pid || *pid == static_cast<std::uint32_t>(::getpid())) return std::nullopt;
  // A copy of a live home names the original's daemon: only a process whose own home
  // is this very directory is followed, whatever it listens on.
  if (!serves_home(*pid)) return std::nullopt;
  const std::string_view kind = name.substr(0, name.rfind('-') + 1);
  std::optional<PidFileSockets> other;
  for (const auto& path : platform::proc::listening_unix_sockets(*pid)) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) continue;
    const std::string_view base = std::string_view(path).substr(slash + 1);
    PidFileSockets found{*pid, path.substr(0, slash), std::string(base)};
    if (base == name) return found;
    if (!other && kind.starts_with("qel-daemon-") && base.starts_with(kind) && base.ends_with(".sock") &&
        base.size() == name.size())
      other = std::move(found);
  }
  // Under another hash: the daemon of another spelling of this home, if it is the one
  // that wrote the pid file.
  if (other && !started_before_pid_file(*pid, *home / "daemon.pid")) return std::nullopt;
  return other;
}

}  // namespace qel::client
