// The pairing ceremony gate: per subnet, at most one ceremony at a time, and after each
// failure a wait that doubles up to one hour. One gate belongs to a network host and
// all its pairing responders share it; its operations never interleave.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qel::proto::gate {

inline constexpr std::uint64_t kStaleSecs = 60;
inline constexpr std::uint64_t kMaxWaitSecs = 3600;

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

class CeremonyGate {
 public:
  GateDecision try_begin(std::string_view subnet, std::uint64_t now_secs);
  void record_failure(std::string_view subnet, std::uint64_t now_secs);
  void record_success(std::string_view subnet);
  // The subnet's entry, if it ever asked to begin.
  std::optional<GateEntry> entry(std::string_view subnet) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, GateEntry, std::less<>> table_;
};

}  // namespace qel::proto::gate
