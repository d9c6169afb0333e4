// The knock and knock-answer feeds: another node's knock on one of this node's
// endpoints is queued in the inbox; an answer to a knock this node sent opens the
// side its knocker pre-authorised and tells the knocker. The peer is always the
// connection's proven node, never the node a record claims.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brain/dispatch/serve.hpp"
#include "wire/mesh/knock_records_wire.hpp"

namespace qel::brain::feeds {

// "queued", "rate_limited" or "degraded".
std::string accept_knock(const wire::KnockRecord& r, std::string_view peer);

// The reply, or none when the stores could not be read or written.
std::optional<wire::AnswerReply> apply_knock_answer(const wire::AnswerRecord& r, std::string_view peer);

WorkerOutcome knock_stream(dispatch::StreamCall& call);
WorkerOutcome answer_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
