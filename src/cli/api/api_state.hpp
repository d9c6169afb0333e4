// Turn state of an endpoint (busy/idle with the turn's payload) and the echo-gate
// sentinels that the live session reads after a turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/core/stdin_read.hpp"
#include "platform/result.hpp"

namespace qel::cli::api {

using cli::read_stdin_checked;
using cli::read_stdin_to_end;

// The turn's payload: present when one of the options was given, even when empty;
// an exit code once the verdict is written.
qel::Result<std::optional<std::string>, int> read_state_payload(bool payload_stdin,
                                                              const std::optional<std::string>& payload_file);
// --mid is a mid-turn span of agent output: refused at idle and without a payload.
qel::Result<void, int> check_mid_flags(std::string_view state, bool mid, bool has_payload);

// Records the state's entry time unless it is unchanged and already recorded; a new
// entry touches identity/activity-flip for the brain.
void record_activity(std::string_view id, bool idle, bool unchanged);

// With QEL_PUMP_TRACE=1, one USER_INPUT_PATH_AUTH_UNRULED line per local path the
// user's input names; nothing else.
void trace_unruled_paths(std::string_view id, std::string_view input);

int set_state(std::string_view id, std::string_view state, bool no_gate, const std::optional<std::string>& payload,
              bool shortform, bool mid);

int echo_gate(std::string_view id, std::string_view action);

}  // namespace qel::cli::api
