// Small records the daemon and the brain keep in files: the peer pump's health
// (pump-health.json). The deadline anchor record lives with the mesh records.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::wire {

// No key is required; every missing key reads as its default. What each value counts
// or dates is the pump's to define.
struct PumpHealth {
  std::uint64_t peers_total = 0;
  std::uint64_t live_peers = 0;
  std::vector<std::string> connected;
  std::optional<std::uint64_t> last_dial_ok_ms;
  std::optional<std::uint64_t> last_registry_admit_ms;
  std::optional<std::uint64_t> all_fail_since_ms;
  std::optional<std::uint64_t> any_fail_since_ms;
  std::map<std::string, std::string> failing;  // peer -> reason
  std::vector<std::string> targets;
  std::vector<std::string> node_offline;
  std::optional<std::uint64_t> node_offline_at_ms;
  // Connected peers whose pushes or pulls have run long -> since when (wall ms): the
  // others go on beside them.
  std::map<std::string, std::uint64_t> slow;

  static const proto::json::RecordDef<PumpHealth>& json_def();
  bool operator==(const PumpHealth&) const = default;
};

// The key's index 0..11 in field order (exact, case-sensitive); none: ignored.
std::optional<std::size_t> pump_health_field_index(std::string_view key);

qel::Result<PumpHealth, proto::json::Error> read_pump_health(std::string_view text);
// Compact, keys in field order; lists and the map only when not empty, the optional
// times only when set, the two counters always.
std::string write_pump_health(const PumpHealth& h);

}  // namespace qel::wire
