// The hosting side of a remote attach, served by the daemon itself: a terminal on
// another node opened a mesh stream to a session hosted here, and the daemon carries it
// between that stream and the session as a local attach client would, naming the peer
// node as the subscriber. Its keystrokes go from the stream's reader thread straight to
// the session's input, and the session's output from the seat's writer straight to the
// stream, with no process between.
//
// The rules are the relay core's (client/rattach), which the brain's relay shares: it
// still serves such a stream when this one is switched off.
#pragma once

#include <memory>

#include "daemon/broker/broker.hpp"
#include "net/host/streams.hpp"

namespace qel::daemon::rattach {

// Takes each peer's stream whose first record is an attach request, for the broker's
// session; other streams are left to the brain.
net::nethost::TakeStream attach_taker(std::weak_ptr<Broker> broker);

// Whether this daemon serves remote attach streams itself (off under
// QEL_TEST_ATTACH_VIA_BRAIN, which leaves them to the brain's relay as an older daemon did).
bool serves_attach_streams();

}  // namespace qel::daemon::rattach
