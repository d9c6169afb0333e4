// The broker's hosted sessions: the session table and its rows, the per-session input
// queue, the spawn claims and the endpoint presence lock. The requests that start, list
// and end sessions are registered in register_session_handlers.
//
// Lock order: the session table before the spawn claims (the start gate holds both);
// the bring-up lock on its own; a session's state lock before an endpoint's
// EndpointInfoLock; the table lock is let go before a session's state lock is taken.
// No lock is held across a socket write.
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
#include <variant>
#include <vector>

#include "daemon/broker/broker.hpp"
#include "platform/chan.hpp"
#include "daemon/sessions/output_ring.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon {

// The injection side of a session (translation child, capture, inject channel);
// defined with the injection worker.
struct TranslationHandle;

// Writes a session's queued input to its terminal, in order. Input that finds the
// queue empty and no writer running is written by whoever offers it, as far as the
// terminal takes it at once; only what must wait for room starts a writer thread,
// which waits `linger` for more before it ends: an idle session holds no writer.
struct InputDrain {
  platform::chan::Receiver<std::string> rx;
  std::shared_ptr<term::PtySurface> pty;
  std::chrono::milliseconds linger{1000};
  std::mutex mu;  // guards `running`, the emptiness check that ends a run and a direct write
  bool running = false;
  // The writer thread; last, so it is joined while the rest is still here.
  platform::threads::Crew writer;

  // After a chunk was queued: starts a writer unless one runs (it then takes the chunk).
  static void kick(const std::shared_ptr<InputDrain>& d);
  // Starts a writer for a drain already marked running.
  static void start(const std::shared_ptr<InputDrain>& d);
};

// A session's never-blocking input queue; the receiver is its drain's (or, without a
// drain, whoever holds it).
struct InputQueue {
  platform::chan::Sender<std::string> sender;
  std::shared_ptr<InputDrain> drain;
  std::string endpoint;
  std::atomic<bool> backpressure{false};
  // The terminal it types into, for the inject worker's readiness look; may be empty.
  std::weak_ptr<term::PtySurface> pty;

  ~InputQueue();
  // Offers one chunk. The first refusal of a full queue and the first success after
  // it record input_backpressure in the endpoint's info.json.
  bool push(std::string chunk);

 private:
  // Writes or queues the chunk; on Full or Closed what was not written stays in it.
  platform::chan::SendResult offer(std::string& chunk);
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

// How far a start has got. The text is what SPAWN_PHASE lines and the wedge report print.
enum class SpawnPhase : std::uint8_t {
  Received,
  GateClaimed,
  PtyCreating,
  PtyFailed,
  PtyCreated,
  InputWriter,
  LogReady,
  DrainArmed,
  TranslationReady,
  RowInserted,
  WaiterArmed,
};

constexpr std::string_view spawn_phase_text(SpawnPhase p) {
  switch (p) {
    case SpawnPhase::Received: return "received";
    case SpawnPhase::GateClaimed: return "gate_claimed";
    case SpawnPhase::PtyCreating: return "pty_creating";
    case SpawnPhase::PtyFailed: return "pty_failed";
    case SpawnPhase::PtyCreated: return "pty_created";
    case SpawnPhase::InputWriter: return "input_writer";
    case SpawnPhase::LogReady: return "log_ready";
    case SpawnPhase::DrainArmed: return "drain_armed";
    case SpawnPhase::TranslationReady: return "translation_ready";
    case SpawnPhase::RowInserted: return "row_inserted";
    case SpawnPhase::WaiterArmed: return "waiter_armed";
  }
  return "unknown";
}

// A start for an endpoint is under way.
struct SpawnClaim {
  SpawnPhase phase = SpawnPhase::Received;
  MonoInstant phase_since{};
  std::uint64_t gen = 0;
};

// Starts a session's translation child and its inject worker; none when it did not start.
using StartTranslation = std::function<std::shared_ptr<TranslationHandle>(
    const std::vector<std::string>& argv, const std::string& endpoint, std::shared_ptr<InputQueue> input,
    std::shared_ptr<std::atomic<std::uint32_t>> respawns, std::shared_ptr<SessionState> state)>;

struct EngineRoomRefusal {
  std::string by;     // the busy_controlled text
  std::string label;  // the decision label for the log line
};
// Which of the home subnet's codes opened the engine room (member is tried first).
enum class CodeRole : std::uint8_t { Member, Admin };
// A one-use credential minted by a bring-up, redeemed by the attach that follows it.
struct AdmitTicket {
  MonoInstant expires_at{};  // admits only strictly before this
  std::uint64_t session_id = 0;
  std::string launch_token;
  CodeRole role = CodeRole::Member;
};
struct EngineRoomAdmission {
  enum class Path : std::uint8_t { CurrentLease, Gate, Ticket };
  Path path = Path::CurrentLease;
  std::optional<std::string> empowerment_key;
  CodeRole role = CodeRole::Member;
};
// Points where neighbouring pieces (the injection worker, the engine room, seal
// ceremonies) plug into one broker's session arms: each piece sets its own when it is
// registered with the broker, before the accept loop starts. An empty hook means the
// piece is not present.
struct SessionHooks {
  StartTranslation start_translation;
  // Removes the engine room's session empowerments; only acts for the engine room.
  std::function<qel::Result<void, std::string>(std::string_view endpoint)> drop_session_empowerments;
  // Takes a bring-up admission ticket ("admit:...") out of the table, whatever the
  // subscribe's outcome; none when it is not there.
  std::function<std::optional<AdmitTicket>(Broker&, std::string_view code)> take_admit_ticket;
  // Extra subscribe rules of the engine room: a refusal, or the admission to go on with.
  std::function<std::variant<EngineRoomRefusal, EngineRoomAdmission>(
      SessionState&, const wire::msg::SubscribeReq&, const std::optional<AdmitTicket>& taken, const BoundedConn&)>
      engine_room_gate;
  // The engine room's start-up on a lease granted through the gate or a ticket; may
  // return the reply's note.
  std::function<std::optional<std::string>(Broker&, SessionState&, const EngineRoomAdmission&)> engine_room_startup;
  // Ends the seal ceremonies bound to a connection.
  std::function<void(Broker&, ConnState&)> cancel_seal_ceremonies;
};

// Everything the session arms share, one per broker.
struct SessionsComponent : BrokerComponent {
  // Each session it starts holds them too: its threads may outlive the broker.
  std::shared_ptr<SessionHooks> hooks = std::make_shared<SessionHooks>();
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

inline constexpr std::string_view kEngineRoomEndpoint = "engine-room";

namespace sessionhost {

// The broker's session hooks.
SessionHooks& session_hooks(Broker& b);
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

}  // namespace sessionhost
}  // namespace qel::daemon
