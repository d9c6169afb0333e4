/*
 * Limits how often a caller may start a pairing ceremony for a subnet. try_begin admits the
 * caller, reports it busy or names a wait; the outcome then comes back through record_failure or
 * record_success, which find the entry by the same subnet and caller strings. The clock is passed
 * in as seconds, and each method that touches the table holds the mutex for its whole run. The
 * address and message helpers use no gate state.
 */
#include "proto/pairing_gate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace qel::proto::gate {

namespace {

// Failure 1 waits 1 second, failure 2 waits 2, failure 5 waits 16. At failure 13 the power is
// 4096, so the cap of 3600 applies from there on.
void apply_backoff(GateEntry& e, std::uint64_t now) {
  if (e.failures != std::numeric_limits<std::uint32_t>::max()) ++e.failures;
  std::uint64_t exp = e.failures - 1;
  // The test on exp comes before the shift because shifting a 64-bit value by 64 or more is
  // undefined.
  std::uint64_t wait = exp >= 63 ? kMaxWaitSecs : std::min<std::uint64_t>(std::uint64_t{1} << exp, kMaxWaitSecs);
  e.next_allowed_secs =
      now > std::numeric_limits<std::uint64_t>::max() - wait ? std::numeric_limits<std::uint64_t>::max() : now + wait;
  e.active = false;
}

// The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" with "c" and
// "a" with "bc".
std::string key_of(std::string_view subnet, std::string_view caller) {
  std::string k(subnet);
  k.push_back('\0');
  k.append(caller);
  return k;
}

}  // namespace

std::string fmt_refusal(const GateRefusal& r) {
  if (r.kind == GateRefusal::Kind::Busy) return "a pairing ceremony is already active for this subnet";
  return "pairing rate-limited \u2014 retry in " + std::to_string(r.retry_in_secs) + "s";
}

std::string caller_of(std::string_view addr) {
  std::string host;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    host = std::string(addr.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  } else {
    auto colon = addr.rfind(':');
    host = std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
  }
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // zone index
  std::array<unsigned char, 16> v6{};
  // What does not parse as IPv6, such as an IPv4 address or a host name, is its own key.
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) != 1) return host;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  // An IPv4-mapped IPv6 address yields the plain IPv4 text, so a caller has one key whichever
  // socket family it arrives on.
  if (std::memcmp(v6.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, v6.data() + 12, text, sizeof text);
    return text;
  }
  std::fill(v6.begin() + 8, v6.end(), 0);
  inet_ntop(AF_INET6, v6.data(), text, sizeof text);
  return std::string(text) + "/64";
}

GateDecision CeremonyGate::try_begin(std::string_view subnet, std::string_view caller, std::uint64_t now) {
  std::lock_guard g(mu_);
  auto key = key_of(subnet, caller);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= max_callers_) {
      // Room is made only from callers whose wait is over, the longest over first: a
      // caller cannot clear its own wait by bringing in others.
      auto victim = table_.end();
      for (auto c = table_.begin(); c != table_.end(); ++c) {
        auto& e = c->second;
        // A ceremony left running counts as failed from the moment it went stale.
        if (e.active && now >= e.started_secs && now - e.started_secs >= kStaleSecs)
          apply_backoff(e, e.started_secs + kStaleSecs);
        if (e.active || e.next_allowed_secs > now) continue;
        if (victim == table_.end() || e.next_allowed_secs < victim->second.next_allowed_secs) victim = c;
      }
      if (victim == table_.end()) {
        // Nobody can be evicted, so the newcomer is told when the first entry may free up, and at
        // least 1 second. An active entry counts by the moment it goes stale.
        std::uint64_t soonest = std::numeric_limits<std::uint64_t>::max();
        for (const auto& [k, e] : table_)
          soonest = std::min(soonest, e.active ? std::max(now, e.started_secs + kStaleSecs) : e.next_allowed_secs);
        return {GateDecision::Kind::RateLimited, std::max<std::uint64_t>(soonest > now ? soonest - now : 0, 1)};
      }
      table_.erase(victim);
    }
    it = table_.emplace(std::move(key), GateEntry{}).first;
  }
  GateEntry& e = it->second;
  if (e.active) {
    std::uint64_t elapsed = now >= e.started_secs ? now - e.started_secs : 0;
    if (elapsed < kStaleSecs) return {GateDecision::Kind::Busy, 0};
    // A ceremony left running counts as failed, so a new one still waits.
    apply_backoff(e, now);
  }
  // After a stale ceremony this tests the wait set just above, so the call that found it is
  // refused too. A fresh entry has 0 here and begins at once.
  if (e.next_allowed_secs > now) return {GateDecision::Kind::RateLimited, e.next_allowed_secs - now};
  e.active = true;
  e.started_secs = now;
  return {GateDecision::Kind::Begun, 0};
}

// A caller without an entry is ignored; only try_begin adds entries.
void CeremonyGate::record_failure(std::string_view subnet, std::string_view caller, std::uint64_t now) {
  std::lock_guard g(mu_);
  if (auto it = table_.find(key_of(subnet, caller)); it != table_.end()) apply_backoff(it->second, now);
}

// The entry stays in the table, but with a next allowed time of 0 it is among the first to be
// evicted.
void CeremonyGate::record_success(std::string_view subnet, std::string_view caller) {
  std::lock_guard g(mu_);
  if (auto it = table_.find(key_of(subnet, caller)); it != table_.end()) {
    it->second.active = false;
    it->second.failures = 0;
    it->second.next_allowed_secs = 0;
  }
}

std::optional<GateEntry> CeremonyGate::entry(std::string_view subnet, std::string_view caller) const {
  std::lock_guard g(mu_);
  if (auto it = table_.find(key_of(subnet, caller)); it != table_.end()) return it->second;
  return std::nullopt;
}

std::size_t CeremonyGate::size() const {
  std::lock_guard g(mu_);
  return table_.size();
}

}  // namespace qel::proto::gate
