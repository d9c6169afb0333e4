// The fork feed: another node asks this node to fork one of its endpoints into a new
// one. The asker is the connection's proven node; the source's FORK rules decide, and
// an asker they refuse gets no reply line at all.
#pragma once

#include "brain/dispatch/serve.hpp"

namespace qel::brain::feeds {

WorkerOutcome fork_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
