// The session arms' registration on the broker and the arms that need the start, attach
// and resize code (spawn, spawn-fresh, kill, sessions, session-teardown), kept apart from
// the session table so that those pieces depend on the table and not back on this.
#pragma once

#include <cstdint>

#include "daemon/broker/broker.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::sessionhost {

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

}  // namespace qel::daemon::sessionhost
