#include "proto/pairing_gate.hpp"

#include <algorithm>
#include <limits>

namespace qel::proto::gate {

namespace {

void apply_backoff(GateEntry& e, std::uint64_t now) {
  if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  std::uint64_t exp = e.failures - 1;
  std::uint64_t wait = exp >= 63 ? kMaxWaitSecs : std::min<std::uint64_t>(std::uint64_t{1} << exp, kMaxWaitSecs);
  e.next_allowed_secs =
      now > std::numeric_limits<std::uint64_t>::max() - wait ? std::numeric_limits<std::uint64_t>::max() : now + wait;
  e.active = false;
}

}  // namespace

std::string fmt_refusal(const GateRefusal& r) {
  if (r.kind == GateRefusal::Kind::Busy) return "a pairing ceremony is already active for this subnet";
  return "pairing rate-limited \u2014 retry in " + std::to_string(r.retry_in_secs) + "s";
}

GateDecision CeremonyGate::try_begin(std::string_view subnet, std::uint64_t now) {
  std::lock_guard g(mu_);
  auto it = table_.find(subnet);
  if (it == table_.end()) it = table_.emplace(std::string(subnet), GateEntry{}).first;
  GateEntry& e = it->second;
  if (e.active) {
    std::uint64_t elapsed = now >= e.started_secs ? now - e.started_secs : 0;
    if (elapsed < kStaleSecs) return {GateDecision::Kind::Busy, 0};
    // A ceremony left running counts as failed, so a new one still waits.
    apply_backoff(e, now);
  }
  if (e.next_allowed_secs > now) return {GateDecision::Kind::RateLimited, e.next_allowed_secs - now};
  e.active = true;
  e.started_secs = now;
  return {GateDecision::Kind::Begun, 0};
}

void CeremonyGate::record_failure(std::string_view subnet, std::uint64_t now) {
  std::lock_guard g(mu_);
  if (auto it = table_.find(subnet); it != table_.end()) apply_backoff(it->second, now);
}

void CeremonyGate::record_success(std::string_view subnet) {
  std::lock_guard g(mu_);
  if (auto it = table_.find(subnet); it != table_.end()) {
    it->second.active = false;
    it->second.failures = 0;
    it->second.next_allowed_secs = 0;
  }
}

std::optional<GateEntry> CeremonyGate::entry(std::string_view subnet) const {
  std::lock_guard g(mu_);
  if (auto it = table_.find(subnet); it != table_.end()) return it->second;
  return std::nullopt;
}

}  // namespace qel::proto::gate
