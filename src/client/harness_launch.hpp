// Harness sessions: an adapter of kind harness turned into the command line,
// environment and translation command of a session, and the broker request that
// starts it (traced by phase, or fresh with a conflict answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::client::harnesshost {

struct HarnessSessionCommand {
  std::vector<std::string> argv;  // never empty
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> translation;
};

struct HarnessLaunch {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
};

struct FreshSpawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
};
struct FreshConflict {
  std::uint64_t session_id = 0;
};
using FreshLaunchOutcome = std::variant<FreshSpawned, FreshConflict>;

qel::Result<HarnessSessionCommand, std::string> session_command(std::string_view endpoint, std::string_view adapter,
                                                                  std::string_view session_id,
                                                                  const runtime::manifest::Manifest& manifest,
                                                                  bool resume,
                                                                  const std::optional<std::string>& adapter_dir,
                                                                  const std::optional<std::string>& node);

qel::Result<HarnessLaunch, std::string> launch_harness_session(
    std::string_view broker_pipe, std::string_view endpoint, std::string_view adapter, std::string_view session_id,
    const runtime::manifest::Manifest& manifest, const std::optional<std::string>& cwd, bool resume,
    const std::optional<std::string>& adapter_dir, const std::optional<std::string>& node);

qel::Result<FreshLaunchOutcome, std::string> launch_fresh_harness_session(
    std::string_view broker_pipe, std::string_view endpoint, std::string_view adapter, std::string_view session_id,
    const runtime::manifest::Manifest& manifest, const std::optional<std::string>& cwd,
    const std::optional<std::string>& adapter_dir, const std::optional<std::string>& node);

// "ER_LAUNCH_PHASE:<ep> phase=<p> t_ms=<n>[ <detail>]" on standard error.
void trace_launch_phase(std::string_view endpoint, std::chrono::steady_clock::time_point began,
                        std::string_view phase, std::optional<std::string_view> detail = std::nullopt);

// Exactly 16 characters from 0-9 and a-f (lower case only).
bool is_hex16(std::string_view text);

}  // namespace qel::client::harnesshost
