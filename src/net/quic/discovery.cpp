// Machine-local discovery: every bound endpoint leaves a file in the runtime directory
// naming its loopback addresses, so a peer on this machine is found by key alone.
//
// A file is "<id hex>.<pid>.<n>" with one socket address per line. Files of processes
// that no longer exist are skipped and removed (a killed process leaves its file). A
// forged file can only cost a failed handshake:
// the dialler still checks the key the peer proves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "net/quic/core.hpp"

namespace qel::net::quic::detail {
namespace {

std::atomic<std::uint64_t> g_serial{0};

std::optional<std::filesystem::path> dir() {
  auto root = host().runtime_dir();
  if (!root) return std::nullopt;
  std::filesystem::path d = std::filesystem::path(*root) / "mesh-discovery";
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return d;
}

bool alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The entries of `id` whose process is alive; those of dead processes are removed.
std::vector<std::filesystem::path> live_entries(const std::filesystem::path& d, const NodeId& id) {
  std::vector<std::filesystem::path> out;
  std::string prefix = hex(id) + ".";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(d, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    auto rest = name.substr(prefix.size());
    auto dot = rest.find('.');
    long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
    if (!alive(pid)) {
      ::unlink(it->path().c_str());
      continue;
    }
    out.push_back(it->path());
  }
  return out;
}

}  // namespace

Result<std::string> announce(const NodeId& id, const std::vector<SockAddr>& bound) {
  auto d = dir();
  if (!d) return std::unexpected(Error{Error::Kind::Io, "no runtime directory for discovery"});
  (void)live_entries(*d, id);  // what a killed run of this node left
  std::string body;
  for (auto a : bound) {
    if (a.unspecified()) {
      // Reached on this machine through its loopback address.
      auto lo = parse_addr(a.v6() ? "[::1]:" + std::to_string(a.port()) : "127.0.0.1:" + std::to_string(a.port()));
      if (!lo) continue;
      a = *lo;
    } else if (!a.loopback()) {
      continue;
    }
    body += a.text() + "\n";
  }
  std::string name = hex(id) + "." + std::to_string(::getpid()) + "." + std::to_string(g_serial.fetch_add(1));
  auto path = *d / name;
  auto tmp = *d / (".tmp-" + name);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error{Error::Kind::Io, "discovery file: " + std::string(std::strerror(errno))});
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(Error{Error::Kind::Io, "discovery file: write failed"});
  }
  return path.string();
}

void withdraw(const std::string& file) { ::unlink(file.c_str()); }

// Read close-on-exec, unlike a stream: a process started meanwhile keeps none of it.
static std::optional<std::string> read_small(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 16)) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

std::vector<std::string> discover(const NodeId& id) {
  std::vector<std::string> out;
  auto d = dir();
  if (!d) return out;
  for (const auto& file : live_entries(*d, id)) {
    auto text = read_small(file);
    if (!text) continue;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (parse_addr(line)) out.push_back(line);
    }
  }
  return out;
}

}  // namespace qel::net::quic::detail
