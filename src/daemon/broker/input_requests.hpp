// The two requests that put bytes into a hosted session: `input` (raw terminal input
// for a session id, applied once per operation id, controller-exclusive for rc
// clients, held back while an injection types) and `endpoint-input` (one delivered
// message for an endpoint, handed to the session's translation binary when the
// endpoint is idle or the sender asked for native injection; otherwise the caller is
// told to spool it). A faulted binary is rebuilt from `endpoint-input` within a budget.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/broker/broker.hpp"
#include "daemon/sessions/inject.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::daemon::broker {

// QEL_TRANSLATE_RESPAWN_BUDGET: 3 when unset or invalid; 0 means never rebuild.
std::uint32_t translate_respawn_budget();

void handle_input(Broker& b, const wire::msg::InputReq& req, ConnState& cs);
void handle_endpoint_input(Broker& b, const wire::msg::EndpointInputReq& req, ConnState& cs);

// Rebuilds the faulted translation binary of the endpoint's session when the budget
// allows; answers the handle to use now (maybe none, maybe still faulted).
std::shared_ptr<TranslationHandle> respawn_translation(Broker& b, const std::string& endpoint);

// Registers `input` and `endpoint-input`, and plugs `start_translation` (empty: the
// daemon's own translation host) into the session start.
void register_input_handlers(Broker& b, StartTranslation start_translation = {});

}  // namespace qel::daemon::broker
