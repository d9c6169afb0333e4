// The dispatch worker's handlers of the registry, notification, rest, attach and sync stream kinds: each
// takes the stream from the worker, with the connection's proven peer as the only
// sender it trusts, and turns its result into the worker's outcome.
#pragma once

#include "brain/dispatch/serve.hpp"

namespace qel::brain::feeds {

WorkerOutcome registry_stream(dispatch::StreamCall& call);
WorkerOutcome rest_stream(dispatch::StreamCall& call);
WorkerOutcome notif_stream(dispatch::StreamCall& call);
WorkerOutcome attach_stream(dispatch::StreamCall& call);
WorkerOutcome sync_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
