/*
 * Asks NTP servers for the time and keeps the difference from the system clock as one process-wide
 * offset. Requests for the time or offset go through compute_locked, which returns the cached
 * offset while it is valid and otherwise tries the servers in turn until one answers. Without an
 * answer the offset becomes 0, and that outcome is cached too. The mutex guards the shared state
 * and stays held during the network queries, so concurrent callers wait for one result instead of
 * each asking.
 */
#include "net/pairing/ntp.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/utf8.hpp"
#include "proto/oneline.hpp"

namespace qel::net::ntp {

namespace {

using Mono = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr std::chrono::seconds kCacheFor{899};
constexpr std::int64_t kJumpSecs = 3;

struct ClockState {
  std::mutex mu;
  std::int64_t offset = 0;
  std::optional<Mono::time_point> at_mono;
  std::optional<Wall::time_point> at_wall;
  bool uncorrected = false;
  bool enabled = true;
};

ClockState& state() {
  static ClockState s;
  return s;
}

std::uint64_t system_secs() {
  auto d = Wall::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Which servers to ask: none when off.
std::vector<std::string> servers() {
  const char* v = std::getenv("QEL_NTP_SERVER");
  // A value that is not valid UTF-8 counts as unset and selects the built-in servers.
  if (v == nullptr || !platform::utf8::is_valid_utf8(v)) return {std::string(kDefaultServers[0]), std::string(kDefaultServers[1])};
  if (std::string_view(v) == "off") return {};
  return {std::string(v)};
}

// The age is cut to whole seconds, so an entry passes until it is 900 s old. The system clock must
// also have kept pace with the steady clock, since a jump makes the stored offset wrong. If 100 s
// passed on the steady clock and 110 s on the system clock, drift is 10 and the entry is refused;
// 2 either way passes, 3 does not.
bool cache_valid(const ClockState& s, Mono::time_point mono, Wall::time_point wall) {
  if (!s.at_mono || !s.at_wall) return false;
  auto mono_secs = std::chrono::duration_cast<std::chrono::seconds>(mono - *s.at_mono).count();
  if (mono_secs > kCacheFor.count()) return false;
  auto wall_secs = std::chrono::duration_cast<std::chrono::seconds>(wall - *s.at_wall).count();
  auto drift = wall_secs - mono_secs;
  return drift > -kJumpSecs && drift < kJumpSecs;
}

// The caller must hold s.mu.
std::int64_t compute_locked(ClockState& s) {
  auto mono = Mono::now();
  auto wall = Wall::now();
  if (cache_valid(s, mono, wall)) return s.offset;
  std::optional<std::uint64_t> answer;
  if (s.enabled)
    for (auto& server : servers())
      if ((answer = query_server(server, kQueryTimeout))) break;
  if (answer) {
    // Read after the answer arrived, so time spent waiting on servers does not enter the offset.
    // An answer of 1000 against a local 1007 gives -7.
    std::uint64_t local = system_secs();
    s.offset = static_cast<std::int64_t>(*answer) - static_cast<std::int64_t>(local);
    bool was = s.uncorrected;
    s.uncorrected = false;
    if (was) proto::oneline::emit("NTP_TOTP_CORRECTED: NTP reachable again \u2014 ceremony clock re-synced");
  } else {
    s.offset = 0;
    // The old flag limits the message to the change of state; repeated failures stay quiet.
    bool was = s.uncorrected;
    s.uncorrected = true;
    if (!was)
      proto::oneline::emit(
          "NTP_TOTP_UNCORRECTED: all NTP servers unreachable \u2014 ceremony clock = raw system clock");
  }
  // Stamped after a failure as well, so unreachable servers are not asked again on every call.
  // Both stamps were taken before the queries.
  s.at_mono = mono;
  s.at_wall = wall;
  if (s.offset != 0)
    proto::oneline::emit("NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(s.offset) +
                         "s (system clock skewed; OS clock untouched)");
  return s.offset;
}

// "host:port" or "[v6]:port"; none without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  // The last colon separates the port, so "[::1]:123" splits into "[::1]" and "123", and the
  // brackets then come off for the resolver.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string port(text.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::pair{host, port};
}

std::optional<std::uint64_t> ask_one(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  platform::Fd fd(::socket(addr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_storage any{};
  any.ss_family = addr->sa_family;
  socklen_t any_len = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), any_len) != 0) return std::nullopt;
  // Connecting the UDP socket makes the kernel deliver only datagrams from this address to recv.
  if (::connect(fd.get(), addr, len) != 0) return std::nullopt;
  // 1500 ms becomes 1 s and 500000 us. A zero timeval means no time limit to the socket, so the
  // timeout must be positive.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  std::uint8_t req[48] = {0x23};
  if (::send(fd.get(), req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return std::nullopt;
  std::uint8_t reply[48] = {};
  ssize_t n = ::recv(fd.get(), reply, sizeof reply, 0);
  // The transmit time's whole seconds are bytes 40 to 43, big-endian; the fraction after them is
  // not used, so 44 bytes are enough.
  if (n < 44) return std::nullopt;
  std::uint64_t secs = (std::uint64_t{reply[40]} << 24) | (std::uint64_t{reply[41]} << 16) |
                       (std::uint64_t{reply[42]} << 8) | reply[43];
  if (secs < kUnixEpochNtp) return std::nullopt;
  return secs - kUnixEpochNtp;
}

}  // namespace

// The timeout applies to each address tried, not to the whole call, and does not bound the name
// lookup.
std::optional<std::uint64_t> query_server(std::string_view host_port, std::chrono::milliseconds timeout) {
  auto hp = split_host_port(host_port);
  if (!hp) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::vector<std::pair<sockaddr_storage, socklen_t>> v4, v6;
  for (auto* a = res; a != nullptr; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    (a->ai_family == AF_INET6 ? v6 : v4).push_back({ss, a->ai_addrlen});
  }
  ::freeaddrinfo(res);
  // IPv4 addresses are tried before IPv6 ones, whatever order the resolver gave.
  v4.insert(v4.end(), v6.begin(), v6.end());
  for (auto& [ss, len] : v4)
    if (auto secs = ask_one(reinterpret_cast<const sockaddr*>(&ss), len, timeout)) return secs;
  return std::nullopt;
}

std::int64_t ceremony_offset() {
  auto& s = state();
  std::lock_guard g(s.mu);
  return compute_locked(s);
}

std::uint64_t ceremony_now() {
  std::int64_t off = ceremony_offset();
  std::uint64_t now = system_secs();
  if (off >= 0) {
    auto up = static_cast<std::uint64_t>(off);
    return now > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max() : now + up;
  }
  // Negating the lowest int64 would overflow, so 1 is added before the negation and again after
  // it: -5 becomes -4, then 4, then 5. The results saturate at 0 and at the uint64 maximum.
  auto down = static_cast<std::uint64_t>(-(off + 1)) + 1;
  return now < down ? 0 : now - down;
}

OffsetStatus offset_status() {
  auto& s = state();
  std::lock_guard g(s.mu);
  // The flag is read under the same lock, so it describes the computation that gave this offset.
  auto off = compute_locked(s);
  return {off, !s.uncorrected};
}

// The offset and the uncorrected flag stay, so the next computation still reports only a change of
// state.
void invalidate() {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.at_mono.reset();
  s.at_wall.reset();
}

// The cache is left alone: a valid cached offset stays in use until it expires or invalidate() is
// called.
void set_enabled(bool enabled) {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.enabled = enabled;
}

void reset_state() {
  auto& s = state();
  std::lock_guard g(s.mu);
  s.offset = 0;
  s.at_mono.reset();
  s.at_wall.reset();
  s.uncorrected = false;
  s.enabled = true;
}

}  // namespace qel::net::ntp
