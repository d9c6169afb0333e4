// The presence feed: a peer asks whether an endpoint here is listening. The answer
// goes only to a peer the endpoint's MSG rules admit; the peer is the connection's
// proven node, never the record's claim.
#pragma once

#include <optional>
#include <string_view>

#include "brain/dispatch/serve.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::brain::feeds {

// "listening", "busy", "offline" or "unknown"; none when the rules refuse the peer.
std::optional<wire::PresenceReply> answer_presence(const wire::PresenceRecord& rec, std::string_view peer);

WorkerOutcome presence_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
