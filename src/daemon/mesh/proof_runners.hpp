// The membership proof as the network host runs it: both sides of the seed proof over
// the host's connection, with the host's seeds, catch-up context and stage label
// carried across to the proof's own forms and back.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "net/host/proof.hpp"
#include "net/seedproof/proof_types.hpp"

namespace qel::daemon::mesh {

using AdminRule = std::function<bool(std::string_view subnet, std::string_view peer_hex)>;

std::vector<net::SubnetSeed> proof_seeds(const std::vector<net::nethost::SubnetSeed>& seeds);
// The host keeps five of the six callbacks; `admin` is the sixth.
std::optional<net::ProofContext> proof_context_of(const std::optional<net::nethost::ProofContext>& ctx,
                                                  AdminRule admin);
net::nethost::ProofContext host_context(const net::ProofContext& ctx);

// The dialer's and the acceptor's side; admin seeds go where `admin` says.
net::nethost::SeedProofs seed_proofs(AdminRule admin);

}  // namespace qel::daemon::mesh
