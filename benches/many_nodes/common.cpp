/*
 * Supplies the clocks and the synthetic ids, addresses and rows that the simulated nodes agree on.
 * Apart from the clocks, each result depends on the arguments alone, so a member's row can be
 * rebuilt from its index, stamp and lease instead of being stored.
 */
#include "common.hpp"

#include <time.h>

#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace qel::bench::many_nodes {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

pj::JsonValue address_of(const std::string& id) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["addrs"] = nlohmann::ordered_json::array();
  return pj::JsonValue(std::move(j));
}

std::string node_id(std::size_t i) {
  char buf[65];
  const std::uint64_t x = UINT64_C(0x9E3779B97F4A7C15) * (i + 1);
  // w is the index itself, printed as the last 16 digits, so two indexes cannot share an id.
  const std::uint64_t y = x ^ UINT64_C(0xA5A5A5A5A5A5A5A5), z = x * 3, w = i;
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64 "%016" PRIx64 "%016" PRIx64, x, y, z, w);
  return buf;
}

RosterEntry row_of(std::size_t i, const std::string& id, std::uint32_t seen, std::uint64_t lease) {
  return RosterEntry{id, kSubnet, "host-" + std::to_string(i), "m-" + std::to_string(i), address_of(id),
                     std::to_string(seen), lease};
}

}  // namespace qel::bench::many_nodes
