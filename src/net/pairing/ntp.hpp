// The ceremony clock: the system clock plus an offset learned from an NTP server
// (client mode, whole seconds), computed at most once per 15 minutes and shared by the
// process. The system clock itself is never changed.
//
// QEL_NTP_SERVER: unset, the built-in servers in order; "off", no query; anything else,
// that one server as "host:port".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::net::ntp {

inline constexpr std::array<std::string_view, 2> kDefaultServers = {"time.cloudflare.com:123", "pool.ntp.org:123"};
inline constexpr std::chrono::milliseconds kQueryTimeout{1500};
// 1970-01-01 in NTP seconds.
inline constexpr std::uint64_t kUnixEpochNtp = 2208988800ULL;

// Unix seconds of the ceremony clock.
std::uint64_t ceremony_now();
// The offset, computed afresh when the cache is not valid.
std::int64_t ceremony_offset();

struct OffsetStatus {
  std::int64_t offset = 0;
  bool corrected = false;  // the last computation had an NTP answer
};
OffsetStatus offset_status();

// The next call queries again.
void invalidate();
// Off: no server is asked and the clock is uncorrected.
void set_enabled(bool enabled);

// One server's transmit time in Unix seconds; none when nothing usable came back.
std::optional<std::uint64_t> query_server(std::string_view host_port, std::chrono::milliseconds timeout);

// Back to the state of a fresh process: nothing computed, not uncorrected, enabled.
void reset_state();

}  // namespace qel::net::ntp
