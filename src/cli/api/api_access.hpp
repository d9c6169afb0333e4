// The engine room's own posture verbs (access-node-mode, access-node-surface-mode,
// access-refresh) and `empower`, with the gate that lets only the engine room run
// them and the back-off that throttles wrong admin codes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/api/session/api_auth.hpp"
#include "platform/result.hpp"
#include "store/util/store_enums.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli::api {

enum class EngineRoomGate : std::uint8_t { Admitted, NotEngineRoom, EngineRoomAbsent, NoEndpoint, Refused };

// Only the endpoint "engine-room", on a node that has one, with its proof.
EngineRoomGate engine_room_gate(std::string_view caller, const CallerProof& proof);
// Writes the verdict line of an outcome other than Admitted.
void refuse_engine_room_gate(EngineRoomGate outcome, std::string_view caller);

// The session id recorded in the caller's perch, when present and not empty.
std::optional<std::string> caller_session_id(std::string_view caller);

// Whether the subnet's captured fallback changed, or the error text.
qel::Result<bool, std::string> refresh_captured_mode(std::string_view subnet, store::Mode mode);
std::string describe_surface_unset(std::string_view surface);
std::string subnet_error_text(const store::subnet::SubnetStoreError& e);

int access_node_mode(std::string_view caller, bool closed, const CallerProof& proof);
// mode: 0 open, 1 closed, 2 unset.
int access_node_surface_mode(std::string_view caller, std::string_view surface, int mode, const CallerProof& proof);
int access_refresh(std::string_view caller, std::string_view subnet, const CallerProof& proof);

// An agent notification from "qel-engine-room" about the subnet, node- or
// subnet-scoped; a coalesce key replaces the older undismissed notice with that key.
qel::Result<void, std::string> post_engine_room_notice(std::string_view subnet, std::string_view body, bool node_scope,
                                                       const std::optional<std::string>& coalesce_key);
void raise_brute_force_notice(std::string_view subnet, std::uint32_t failures);

int empower(std::string_view caller, std::string_view subnet, std::string_view admin_code, const CallerProof& proof);

}  // namespace qel::cli::api
