/*
 * Hands over the seed proof's two entry points as function addresses, dialer before acceptor.
 */
#include "daemon/mesh/proof_runners.hpp"

#include "net/seedproof/exchange.hpp"

namespace qel::daemon::mesh {

net::nethost::SeedProofs seed_proofs() {
  return {&net::seedproofx::run_dialer, &net::seedproofx::run_acceptor};
}

}  // namespace qel::daemon::mesh
