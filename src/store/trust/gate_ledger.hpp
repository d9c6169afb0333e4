// The wrong-code ledger of the gates that take a one-time code (the engine room's
// bring-up, the seal ceremony): how many codes were wrong since the last good one and
// when the last was, and the back-off that shuts the gate after each miss.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "platform/result.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct GateLedger {
  std::uint32_t failures = 0;
  std::uint64_t last_failure_ms = 0;
  bool operator==(const GateLedger&) const = default;
  static const proto::json::RecordDef<GateLedger>& json_def();
};

enum class GateAttempt : std::uint8_t { WrongCode, ValidCode, NoCode };

namespace gate {
struct Admit {
  bool operator==(const Admit&) const = default;
};
struct RecordFailure {
  std::uint32_t failures = 0;
  std::uint64_t next_wait_ms = 0;
  bool alarm = false;
  bool operator==(const RecordFailure&) const = default;
};
struct Wait {
  std::uint64_t remaining_ms = 0;
  bool operator==(const Wait&) const = default;
};
struct NeedCode {
  bool operator==(const NeedCode&) const = default;
};
}  // namespace gate
using GateDecision = std::variant<gate::Admit, gate::RecordFailure, gate::Wait, gate::NeedCode>;

namespace engine_room {

// Missing, unreadable or unparsable: the zero ledger.
GateLedger read_gate_from(const std::filesystem::path& path);
qel::Result<void, std::string> write_gate_to(const GateLedger& ledger, const std::filesystem::path& path);
// The window after `failures` misses: min(1000 ms x 2^min(failures - 1, 32), 1 h).
std::uint64_t gate_window_ms(std::uint32_t failures);
GateDecision gate_decision(const GateLedger& ledger, std::uint64_t now_ms, GateAttempt attempt);

// The bring-up gate's own ledger, identity/trust/engine-room-gate.json.
GateLedger load_gate();
qel::Result<void, std::string> save_gate(const GateLedger& ledger);

}  // namespace engine_room
}  // namespace qel::store
