/*
 * Keeps failed addresses in one process-wide map, keyed by their compact JSON text, each with the
 * peer it was tried for and a steady-clock time. The functions that write take the lock
 * themselves, while the lookup does not, so a caller can check several addresses under one hold of
 * failed_addr_lock(). It must release that hold before calling a writer, or the thread would lock
 * a mutex it already owns.
 */
#include "brain/pump/failed_addrs.hpp"

#include "proto/json_build.hpp"

#include <map>

namespace qel::brain::pump {

namespace {

using Clock = std::chrono::steady_clock;

struct Memory {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, Clock::time_point>> entries;
};

Memory& memory() {
  static Memory m;
  return m;
}

bool stale(Clock::time_point at, Clock::time_point now) {
  // The cast drops the fraction: 599.9 s counts as 599 and is still fresh, 600 s is stale.
  return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kFailedAddrAge;
}

std::string key_of(const proto::json::JsonValue& addr) { return proto::json::to_compact(addr); }

}  // namespace

std::unique_lock<std::mutex> failed_addr_lock() { return std::unique_lock(memory().mu); }

void note_failed_addr(std::string_view peer, const proto::json::JsonValue& addr) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  if (proto::json::kind_of(addr) == proto::json::Kind::Null) return;
  const auto now = Clock::now();
  std::erase_if(m.entries, [&](const auto& e) { return stale(e.second.second, now); });
  m.entries[key_of(addr)] = {std::string(peer), now};
}

bool failed_addr_known(const proto::json::JsonValue& addr) {
  auto& m = memory();
  auto it = m.entries.find(key_of(addr));
  return it != m.entries.end() && !stale(it->second.second, Clock::now());
}

void forget_failed_addr(const proto::json::JsonValue& addr) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  m.entries.erase(key_of(addr));
}

void forget_failed_addrs_of_peer(std::string_view peer) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  std::erase_if(m.entries, [&](const auto& e) { return e.second.first == peer; });
}

void age_failed_addrs_for_test(Clock::duration by) {
  auto& m = memory();
  std::lock_guard lock(m.mu);
  for (auto& [_, v] : m.entries) v.second -= by;
}

}  // namespace qel::brain::pump
