// Small computations over lists that other parts of the node already hold: the
// endpoints its hosted sessions serve, the attach policies a client falls below, and
// the endpoint names the registry host may publish.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "wire/local/attach_record.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::livehost {

// The non-empty endpoint texts of the sessions, once each, in byte order. A text of
// spaces is not empty.
std::set<std::string> hosted_endpoint_set(std::vector<msg::SessionInfo> sessions);

}  // namespace qel::wire::livehost

namespace qel::wire::brain {

// The policies, in their order, that the client with this intent falls below
// (`version::client_below_minimum`).
std::vector<msg::AttachClientPolicy> policies_below_minimum(std::vector<msg::AttachClientPolicy> policies,
                                                            const msg::AttachClientIdentity& client,
                                                            msg::AttachIntent intent);

}  // namespace qel::wire::brain

namespace qel::wire::registryhost {

// The engine room's endpoint, published only while it advertises itself.
inline constexpr std::string_view kEngineRoomName = "engine-room";

// The names without "engine-room" (exactly that text) unless `advertises`; the other
// names keep their order.
std::vector<std::string> drop_hidden_engine_room(std::vector<std::string> names, const bool& advertises);

// The names the registry host may publish: the hidden engine room dropped, the rest
// once each in byte order.
std::set<std::string> advertised_names(std::vector<std::string> names, bool advertises);

}  // namespace qel::wire::registryhost
