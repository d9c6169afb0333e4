// Removing an endpoint from this node for good: its perch tree (spool and nested
// perches with it), registry row, context, ready marker and trust rows. Shared by the
// command and the picker (which runs it without a prompt).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

struct PurgeOutcome {
  enum class Kind : std::uint8_t {
    Purged,
    Reset,
    SelfEndpoint,
    ElevationRequired,
    Online,
    Aborted,
    SessionSurvived,
    TreeRemovalFailed,
    BadId,
    DaemonSilent,  // the daemon takes connections and does not answer: nothing purged
  } kind = Kind::Purged;
  std::optional<std::uint32_t> pid;  // SessionSurvived: the root pid when known
  std::string error;                 // TreeRemovalFailed, BadId, DaemonSilent
};

struct PurgeResult {
  std::vector<std::string> warnings;
  PurgeOutcome outcome;
};

// The procedure; `confirm` is asked (with whether the endpoint is live) once the
// refusals are past, before anything changes. Declining aborts.
PurgeResult purge_procedure(std::string_view id, bool force, const std::function<bool()>& confirm);

bool confirm_purge(bool yes, bool force, std::string_view id);
int cmd_endpoint_purge(std::string_view id, bool yes, bool force);

}  // namespace qel::cli
