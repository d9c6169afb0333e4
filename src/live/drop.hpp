// Commune and sign-off files: what an agent drops for the system to remember. A sweep
// splits each file into its live and project parts, writes them into the endpoint's
// durable context files under a fresh header, commits, and deletes the drop file (or
// keeps a project-only remainder for when the project is known). Also the turn
// driver's small markers: the echo edge, the turn sentinel and stale sign-offs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/envelope.hpp"
#include "store/context/contextstore.hpp"

namespace qel::live {

using Path = std::filesystem::path;

enum class DropKind { Commune, Signoff };

struct ContextWriteResult {
  bool written = true;            // false: suppressed by a recent direct write
  std::uint64_t routed_at_ms = 0;  // ours when written, the direct write's when suppressed
  bool operator==(const ContextWriteResult&) const = default;
};

enum class IngestTarget { Live, Project };

struct IngestOutcome {
  ContextWriteResult result;
  IngestTarget target = IngestTarget::Live;
  bool operator==(const IngestOutcome&) const = default;
};

struct DropSweepEntry {
  std::vector<IngestOutcome> outcomes;
  Path path;
  std::string text;
  DropKind kind = DropKind::Commune;
  bool deferred = false;
};

struct IngestReport {
  std::vector<IngestOutcome> outcomes;
  std::optional<std::string> residual;
};

using proto::envelope::SplitContexts;
using proto::envelope::split_contexts;

std::string drop_file_name(std::string_view endpoint, DropKind kind);

qel::Result<std::vector<DropSweepEntry>, std::string> sweep_drop_dir(const Path& dir, std::string_view endpoint,
                                                                     std::string_view project_key,
                                                                     std::uint64_t now_ms, std::uint64_t window_ms);
qel::Result<IngestReport, std::string> ingest_drop_text(std::string_view endpoint, std::string_view project_key,
                                                        std::string_view text, std::uint64_t now_ms,
                                                        std::uint64_t window_ms);
qel::Result<std::vector<IngestOutcome>, std::string> ingest_contexts(std::string_view endpoint,
                                                                     std::string_view project_key,
                                                                     const std::optional<std::string>& live_part,
                                                                     const std::optional<std::string>& project_part,
                                                                     std::uint64_t now_ms, std::uint64_t window_ms);
qel::Result<ContextWriteResult, std::string> write_context_file(const Path& path, std::string_view text, bool llm,
                                                                std::uint64_t now_ms, std::uint64_t window_ms,
                                                                const std::optional<store::contextmeta::VersionVector>& merge);

bool take_echo_edge(std::string_view endpoint, std::optional<std::string_view> parent = std::nullopt);

inline constexpr std::chrono::seconds kTurnSentinelWindow{900};

struct TurnSentinelAge {
  enum class Kind { Absent, Unreadable, Due, Waiting } kind = Kind::Absent;
  std::chrono::nanoseconds left{0};  // Waiting only
  bool measured_from_mtime = false;
};
TurnSentinelAge turn_sentinel_age(std::string_view endpoint, std::optional<std::string_view> parent,
                                  std::chrono::system_clock::time_point now);

// When the file was made (its modification time where the filesystem keeps no birth time).
std::optional<std::chrono::system_clock::time_point> file_birth_time(const Path& path);

qel::Result<bool, std::string> sweep_stale_signoff(const Path& dir, std::string_view endpoint);

}  // namespace qel::live
