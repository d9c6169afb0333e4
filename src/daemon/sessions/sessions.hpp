// The broker's hosted sessions: the session table and its rows, the per-session input
// queue, the endpoint presence lock, and the requests that start, list and end
// sessions (spawn, spawn-fresh, kill, sessions, session-teardown).
//
// Lock order: the session table before the spawn claims; a session's state lock
// before an endpoint's EndpointInfoLock. No lock is held across a socket write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/broker/broker.hpp"
#include "platform/chan.hpp"
#include "daemon/sessions/output_ring.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon {

// The injection side of a session (translation child, capture, inject channel);
// defined with the injection worker.
struct TranslationHandle;

// A session's never-blocking input queue; its input writer thread owns the receiver.
struct InputQueue {
  chan::Sender<std::string> sender;
  std::string endpoint;
  std::atomic<bool> backpressure{false};

  // Offers one chunk. The first refusal of a full queue and the first success after
  // it record input_backpressure in the endpoint's info.json.
  bool push(std::string chunk);
};

struct HostedSession {
  std::optional<std::uint64_t> root_created;
  std::string endpoint;
  std::string adapter;
  std::optional<std::vector<std::string>> translation_argv;
  std::optional<std::string> install_dir;
  MonoInstant spawned_at{};
  std::shared_ptr<term::PtySurface> pty;
  std::shared_ptr<InputQueue> input;
  term::ReaderHandle output_reader;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<std::atomic<std::uint32_t>> translation_respawns;
  std::shared_ptr<TranslationHandle> translation;

  std::optional<std::uint32_t> pid() const { return pty ? pty->pid : std::nullopt; }
};

struct SessionTable {
  std::mutex mu;
  std::map<std::uint64_t, HostedSession> rows;
};

// A start for an endpoint is under way.
struct SpawnClaim {
  std::string phase;
  MonoInstant phase_since{};
  std::uint64_t gen = 0;
};

// Everything the session arms share, one per broker.
struct SessionsComponent : BrokerComponent {
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  std::atomic<std::uint64_t> next_session_id{1};
  std::uint64_t ring_capacity = 4096;

  std::mutex claims_mu;
  std::map<std::string, SpawnClaim, std::less<>> claims;
  std::atomic<std::uint64_t> claim_gen{0};

  std::mutex bringup_mu;
  std::map<std::string, MonoInstant, std::less<>> bringing_up;  // endpoint -> deadline
};

// The per-endpoint presence lock: the exit path raises the stamp under it, so a
// listing that read the attach state before a clearing does not write over it.
struct EndpointInfoLock {
  std::atomic<std::uint64_t> stamp{0};
  std::mutex mu;
};

// Points where neighbouring pieces (the injection worker, the engine room, seal
// ceremonies) plug into the session arms. Set them before the accept loop starts;
// an empty hook means the piece is not present.
struct EngineRoomRefusal {
  std::string by;     // the busy_controlled text
  std::string label;  // the decision label for the log line
};
struct SessionHooks {
  std::function<std::shared_ptr<TranslationHandle>(const std::vector<std::string>& argv, const std::string& endpoint,
                                                   std::shared_ptr<InputQueue> input,
                                                   std::shared_ptr<std::atomic<std::uint32_t>> respawns,
                                                   std::shared_ptr<SessionState> state)>
      start_translation;
  // Removes the engine room's session empowerments; only acts for the engine room.
  std::function<std::expected<void, std::string>(std::string_view endpoint)> drop_session_empowerments;
  // Consumes a bring-up admission ticket ("admit:..."), whatever the outcome.
  std::function<void(std::string_view code)> take_admit_ticket;
  // Extra subscribe rules of the engine room: a refusal, or none to go on.
  std::function<std::optional<EngineRoomRefusal>(SessionState&, const wire::msg::SubscribeReq&, const BoundedConn&)>
      engine_room_gate;
  // The engine room's start-up on a granted lease; may return the reply's note.
  std::function<std::optional<std::string>(SessionState&, const wire::msg::SubscribeReq&, const BoundedConn&)>
      engine_room_startup;
  // Ends the seal ceremonies bound to a connection.
  std::function<void(Broker&, ConnState&)> cancel_seal_ceremonies;
};

inline constexpr std::string_view kEngineRoomEndpoint = "engine-room";

namespace broker {

SessionHooks& session_hooks();
SessionsComponent& sessions(Broker& b);

std::shared_ptr<EndpointInfoLock> endpoint_info_lock(std::string_view endpoint);

struct AttachmentSummary {
  std::vector<std::string> viewers;  // sorted, unnamed viewers left out
  bool controller_attached = false;
  std::optional<std::string> controller_by;
};
AttachmentSummary attachment_summary(const SessionState& s);

std::string input_enqueue_error(std::string_view error);
std::string no_such_session(std::uint64_t id);

// Whether some session's local controller (one without `by`) has a writer blocked
// past the write deadline; the brain supervisor's health check reads it.
bool any_controller_stalled(Broker& b);


// Registers spawn, spawn-fresh, kill, sessions, session-teardown, subscribe,
// unsubscribe and resize, and the tail step that detaches a closing connection.
// `ring_capacity` is the number of output chunks each session keeps.
void register_session_handlers(Broker& b, std::uint64_t ring_capacity = 4096);

// The arms, for the registration above and for tests.
void handle_spawn(Broker& b, const wire::msg::SpawnReq& req, ConnState& cs, bool fresh);
void handle_kill(Broker& b, const wire::msg::KillReq& req, ConnState& cs);
void handle_sessions(Broker& b, const wire::msg::SessionsReq& req, ConnState& cs);
void handle_teardown(Broker& b, const wire::msg::TeardownReq& req, ConnState& cs);
void detach_on_close(Broker& b, ConnState& cs);

}  // namespace broker
}  // namespace qel::daemon
