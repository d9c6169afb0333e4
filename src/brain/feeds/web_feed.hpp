// The dispatch worker's handler of web streams (fetches and serve-for requests from
// another node), served through this node's HTTP front with the proven peer as the
// requester.
#pragma once

#include "brain/dispatch/serve.hpp"

namespace qel::brain::feeds {

WorkerOutcome web_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
