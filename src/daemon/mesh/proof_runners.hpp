// The membership proof as the network host runs it: the seed proof's dialer and
// acceptor over the host's connection, each within the deadline the host gives it.
#pragma once

#include "net/host/proof.hpp"

namespace qel::daemon::mesh {

net::nethost::SeedProofs seed_proofs();

}  // namespace qel::daemon::mesh
