// Turning one spawn request into a running hosted session: the per-endpoint gate
// (one session per endpoint, claims with generations and wedge ceilings), the reap of
// a session whose program died while its row stayed, and the start sequence with its
// logged phases.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/session_liveness.hpp"
#include "daemon/broker/broker.hpp"
#include "daemon/sessions/sessions.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::sessionhost {

inline constexpr std::chrono::seconds kPtyCreatingCeiling{120};
inline constexpr std::chrono::seconds kPhaseCeiling{30};

// Carried through one start: phase lines are timed from `started`, and while a claim
// is held each phase is also recorded in it.
struct SpawnLogContext {
  std::string endpoint;
  MonoInstant started;
  std::optional<std::uint64_t> claim_gen;
  SessionsComponent* comp = nullptr;
};
void log_spawn_phase(const SpawnLogContext& ctx, SpawnPhase phase, std::string_view detail = {});

// Error text; or the hosting session's id; or none for a fresh request that met a
// live session. Success replies are written here.
qel::Result<std::optional<std::uint64_t>, std::string> spawn_hosted(Broker& b, const wire::msg::SpawnReq& req,
                                                                      ConnState& cs, bool fresh);

// Settings read at each start.
std::size_t input_queue_depth();

// 1-based row and column of the session screen's cursor.
std::pair<std::uint32_t, std::uint32_t> cursor_position(SessionState& s);

// Starts the session's translation child and injection worker through the broker's
// hook; none when it is not present or the child did not start.
std::shared_ptr<TranslationHandle> start_translation(Broker& b, const std::vector<std::string>& argv,
                                                     const std::string& endpoint, std::shared_ptr<InputQueue> input,
                                                     std::shared_ptr<std::atomic<std::uint32_t>> respawns,
                                                     std::shared_ptr<SessionState> state);

}  // namespace qel::daemon::sessionhost
