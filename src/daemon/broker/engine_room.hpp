// The engine room's entrance on the broker: the bring-up request, the code gate that
// it and the engine room's attach path share (member or admin code of the home
// subnet, behind a back-off ledger), the guess alert that gate and the seal gate
// raise, the bring-up marks and the one-use admit tickets; and the engine room's
// subscribe rules (own node only, never watched, a lease, a code or a ticket) with
// the empowerment and briefing of a newly seated controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "daemon/broker/broker.hpp"
#include "daemon/sessions/sessions.hpp"
#include "platform/result.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "store/context/engine_room_briefing.hpp"

namespace qel::daemon {

struct EngineRoomComponent : BrokerComponent {
  std::mutex tickets_mu;
  std::map<std::string, AdmitTicket, std::less<>> tickets;
  std::mutex gate_mu;  // one read-judge-write of the ledger at a time
};

// What the launch thread is handed; it starts the harness on its own.
struct EngineRoomLaunchSpec {
  std::string broker_pipe;
  std::string endpoint;
  std::string adapter_spec;
  std::string launch_token;
  runtime::adapters::LoadedAdapter adapter;
  std::optional<std::string> machine_label;
};
using EngineRoomLaunch = std::function<void(EngineRoomLaunchSpec)>;

struct EngineRoomOptions {
  // How long a bring-up waits for the session, and how long marks and tickets live.
  std::chrono::milliseconds window{30000};
  // Runs on a thread the broker joins as it goes; the default provisions the engine room's cwd and
  // launches the harness through this broker.
  EngineRoomLaunch launch;
  // Delivers the parked briefing into the new session; the default waits within the
  // window for the session to take injected input.
  std::function<void()> present_briefing;
};

namespace engine_room {

struct GateRefusal {
  std::string message;
  std::string_view cls;  // the refusal class, for the log line only
};

// Logs "ENGINE_ROOM_BRINGUP_REFUSED: {class} — {message}" and returns the refusal.
GateRefusal refuse(std::string message, std::string_view cls);

// The code gate (every refusal it returns has been logged).
qel::Result<CodeRole, GateRefusal> check_bringup_code(const std::optional<std::string>& code);

// One guess-alert member: its text and the tags of its log and failure lines.
struct GuessAlert {
  std::string (*text)(std::uint32_t count);
  std::string_view log_tag;      // "{tag}:{subnet}: {alert}"
  std::string_view failure_tag;  // "{tag}:{subnet}: {error} — {alert}"
};
extern const GuessAlert bringup_alert;
extern const GuessAlert seal_alert;
// Logs the alert and posts it on a thread of its own; never waits for the post.
void raise_alert(const GuessAlert& member, std::string_view subnet, std::uint32_t count);
void raise_guess_alert(std::string_view subnet, std::uint32_t count);
// The notification post of both members: an "agent" notice from "qel-engine-room".
qel::Result<void, std::string> post_guess_alert(std::string_view subnet, std::string_view alert);

// The posture as a new engine-room session should read it.
store::engine_room::EngineRoomBriefing compose_briefing(const std::optional<std::string>& empowered_subnet);

// The default briefing presenter: within `window`, once the engine room takes
// injected input, its parked messages are typed in; otherwise they stay parked.
// A stop ends the wait, leaving them parked.
void present_briefing(std::chrono::milliseconds window, std::stop_token stop = {});

}  // namespace engine_room

namespace broker {

// Marks the endpoint as being brought up for `window`, dropping expired marks first.
void mark_bringing_up(Broker& b, std::string_view endpoint, std::chrono::milliseconds window);
// "admit:" + 64 lower-case hex digits, good for `window`; expired tickets are dropped first.
std::string mint_admit_ticket(Broker& b, std::uint64_t session_id, std::string launch_token, CodeRole role,
                              std::chrono::milliseconds window);
// Takes the ticket out of the table, if it is there.
std::optional<AdmitTicket> take_admit_ticket(Broker& b, std::string_view ticket);
void send_brought_up(BoundedConn& conn, std::string_view outcome, std::string detail, std::uint64_t session_id,
                     std::optional<std::string> admit);

void register_engine_room_handlers(Broker& b, EngineRoomOptions options = {});

}  // namespace broker
}  // namespace qel::daemon
