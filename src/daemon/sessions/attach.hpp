// Attaching to a hosted session: viewer seats (at most 32), the one control lease,
// the rules that settle a control request against the current lease, the writer
// threads that carry each seat's and each lease's queue to its client, and the
// detach and stall eviction paths.
//
// Every function taking a SessionState expects the session lock to be held.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/broker/broker.hpp"
#include "daemon/sessions/output_ring.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::sessionhost {

// Process-wide stall evictions: how many, and the wall time (ms) of the last one.
std::pair<std::uint64_t, std::uint64_t> stall_evicts();
void record_stall_evict();

// Whether some session's local controller (one without `by`) has a writer blocked
// past the write deadline; the brain supervisor's health check reads it.
bool any_controller_stalled(Broker& b);

// Seats a viewer and starts its writer. Fails only when no writer thread can start.
qel::Result<void, std::string> attach_viewer(SessionState& s, std::shared_ptr<BoundedConn> conn,
                                               std::uint64_t from_seq, std::optional<std::string> by);
// Installs a new lease (replacing any) and starts its writer.
qel::Result<void, std::string> attach_controller(SessionState& s, std::shared_ptr<BoundedConn> conn,
                                                   std::optional<std::string> by, std::uint64_t from_seq,
                                                   std::uint64_t gen);
void revoke_controller(SessionState& s, std::string taken_by);
bool controller_writer_stalled(const ControllerLease& lease, MonoInstant now, std::chrono::milliseconds deadline);
bool evict_stalled_controller(SessionState& s, MonoInstant now, bool drop_only);
void detach_connection(SessionState& s, const BoundedConn& conn);
void mark_driven_by(SessionState& s);
void drop_controller_authority(SessionState& s, bool had_controller, std::uint64_t old_gen, bool new_is_controller,
                               std::uint64_t new_gen);

// Takes the lease out after the output path reported it for dropping, unless a newer
// controller attached since the push (its epoch differs). Takes the lock itself.
void drop_controller_after_push(SessionState& s, std::uint64_t epoch);

// Controller writer helpers.
void mark_write_start(WriteMark& m, bool start);
bool take_revocation(Revocation& r, std::uint64_t session_id, BoundedConn& conn);
platform::IoKind note_stall_evict(std::uint64_t session_id, std::uint64_t conn_id, const platform::IoError& e);

// Request arms. `subscribe` answers with its reply itself and returns the session id;
// an error text is for the caller to send.
qel::Result<std::uint64_t, std::string> subscribe(Broker& b, ConnState& cs, const wire::msg::SubscribeReq& req);
void unsubscribe(Broker& b, ConnState& cs, const wire::msg::UnsubscribeReq& req);

}  // namespace qel::daemon::sessionhost
