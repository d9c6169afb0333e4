// The two files through which the brain's peer pump reports to the status commands:
// its heartbeat (one JSON unsigned integer) and its health record, and the summary
// that the status commands draw from the health.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/files/daemon_records.hpp"

namespace qel::client::pump {

using wire::PumpHealth;

// identity/pump-heartbeat.json and identity/pump-health.json under the state home.
std::filesystem::path heartbeat_path();
std::filesystem::path health_path();

// The file's text, trimmed, as exactly one JSON unsigned integer; none otherwise.
std::optional<std::uint64_t> read_heartbeat();
std::optional<std::uint64_t> parse_heartbeat(std::string_view text);
// None when the file is missing, unreadable or does not parse.
std::optional<PumpHealth> parse_health(const std::filesystem::path& path);
std::optional<PumpHealth> read_health();
// The pump's own start: an absent or unreadable file is the empty record.
PumpHealth load_health(const std::filesystem::path& path);
// Creates the directory (its failure ignored) and replaces the file through a
// temporary sibling, so that a status reader never sees half a record.
qel::Result<void, platform::IoError> write_health(const std::filesystem::path& path, const PumpHealth& h);

enum class ReachabilityVerdict : std::uint8_t { Idle, Healthy, Connecting, Degraded, DegradedPartial, PeersAbsent };
// "idle", "healthy", "connecting", "degraded", "degraded-partial", "peers-absent".
std::string_view verdict_name(ReachabilityVerdict v);

struct PeerReachability {
  ReachabilityVerdict verdict = ReachabilityVerdict::Idle;
  // Degraded, degraded-partial and peers-absent only.
  std::uint64_t failing_count = 0;
  std::uint64_t targets_count = 0;
  std::map<std::string, std::string> failing{};
  std::optional<std::uint64_t> since_ms{};
  bool operator==(const PeerReachability&) const = default;
};

// A node-offline record explains the failures only when it was taken at most 300000 ms
// after the last registry admission.
PeerReachability peer_reachability(const PumpHealth& h);

// The failure the pump records for a peer that took nothing of a write for its bound.
// Only the pump's feeds on that peer's connection are let go, not the connection.
inline constexpr std::string_view kStalledStage = "stalled";
// The failure the pump records for a connected peer one of whose seats' work failed this
// many times in a row, none going well between (a reply that did not come within its
// budget, a page it could not send): each goes again after its back-off, on the same
// connection.
inline constexpr std::string_view kDroppedStage = "dropped";
inline constexpr int kDroppedAfter = 3;
// Whether a peer failing at `stage` keeps its connection: only the pump's feeds fail.
bool connection_stands(std::string_view stage);

// One line for each peer the pump is slow to or found stalled, naming it (by `name_of`,
// else the first 12 hex characters of its id) and saying that the other peers go on;
// none when all go well.
std::vector<std::string> lagging_peer_lines(const PumpHealth& h, std::uint64_t now_ms,
                                            const std::function<std::string(const std::string&)>& name_of = {});

}  // namespace qel::client::pump
