// The pairing ceremony gate: per subnet and caller, at most one ceremony at a time, and
// after each failure a wait that doubles up to one hour. The wait is the caller's own, so
// a stranger guessing codes never holds back a joiner that has the right one. One gate
// belongs to a network host and all its pairing responders share it; its operations never
// interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qel::proto::gate {

inline constexpr std::uint64_t kStaleSecs = 60;
inline constexpr std::uint64_t kMaxWaitSecs = 3600;
// Callers remembered at once; past it only callers whose wait is over make room.
inline constexpr std::size_t kMaxCallers = 4096;

struct GateEntry {
  bool active = false;
  std::uint64_t started_secs = 0;
  std::uint64_t next_allowed_secs = 0;
  std::uint32_t failures = 0;  // saturates
  bool operator==(const GateEntry&) const = default;
};

struct GateDecision {
  enum class Kind : std::uint8_t { Busy, RateLimited, Begun };
  Kind kind = Kind::Begun;
  std::uint64_t retry_in_secs = 0;  // RateLimited
  bool operator==(const GateDecision&) const = default;
};

struct GateRefusal {
  enum class Kind : std::uint8_t { Busy, RateLimited };
  Kind kind = Kind::Busy;
  std::uint64_t retry_in_secs = 0;
  bool operator==(const GateRefusal&) const = default;
};

// "a pairing ceremony is already active for this subnet" or
// "pairing rate-limited — retry in {}s".
std::string fmt_refusal(const GateRefusal& r);

// Who a caller is, from its socket address ("1.2.3.4:5" or "[v6]:5"): the IPv4 address,
// or the /64 an IPv6 address lies in (one host commonly holds the whole /64). The port
// is left out: a caller picks a new one at will.
std::string caller_of(std::string_view socket_addr);

class CeremonyGate {
 public:
  explicit CeremonyGate(std::size_t max_callers = kMaxCallers) : max_callers_(max_callers) {}

  GateDecision try_begin(std::string_view subnet, std::string_view caller, std::uint64_t now_secs);
  void record_failure(std::string_view subnet, std::string_view caller, std::uint64_t now_secs);
  void record_success(std::string_view subnet, std::string_view caller);
  // The caller's entry for the subnet, if it ever asked to begin.
  std::optional<GateEntry> entry(std::string_view subnet, std::string_view caller) const;
  std::size_t size() const;

 private:
  std::size_t max_callers_;
  mutable std::mutex mu_;
  std::map<std::string, GateEntry, std::less<>> table_;  // subnet NUL caller
};

}  // namespace qel::proto::gate
