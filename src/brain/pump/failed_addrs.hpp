// The addresses whose dial failed lately, so that the pump does not dial one again
// within ten minutes and moves on to its next way of finding the peer. One memory per
// process, behind one lock; entries age out, nothing is persisted.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "proto/json.hpp"

namespace qel::brain::pump {

inline constexpr std::chrono::seconds kFailedAddrAge{600};

// The memory's lock; `failed_addr_known` expects the caller to hold it.
std::unique_lock<std::mutex> failed_addr_lock();

// A null address changes nothing; otherwise stale entries are pruned and the address
// is recorded for `peer` now (replacing an entry of the same address).
void note_failed_addr(std::string_view peer, const proto::json::JsonValue& addr);
// Held under failed_addr_lock(): recorded less than 600 whole seconds ago.
bool failed_addr_known(const proto::json::JsonValue& addr);
void forget_failed_addr(const proto::json::JsonValue& addr);
void forget_failed_addrs_of_peer(std::string_view peer);

// For tests: ages the memory as if `by` had passed.
void age_failed_addrs_for_test(std::chrono::steady_clock::duration by);

}  // namespace qel::brain::pump
