// What a mesh connection's membership proof needs from the host and gives back. The
// shared records (the node's subnets, the catch-up callbacks, the stage label) are the
// seed proof's own; the host is handed one runner per side of a connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic/quic.hpp"
#include "net/seedproof/proof_types.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"

namespace qel::net::nethost {

using net::ProofContext;
using net::RosterPayload;
using net::SeedSource;
using net::StageLabel;
using net::SubnetSeed;

// The subnets the peer proved with the current seed; none when the proof failed.
using ProvenSubnets = std::set<std::string>;

// Whether the peer `node_hex`, whose connection proved `proven`, is still a member here.
using MemberCheck = std::function<bool(std::string_view node_hex, const ProvenSubnets& proven)>;

// One side of the proof on a fresh connection: own public key, connection, subnets,
// catch-up context, own address, stage label, and the deadline the proof must keep.
using SeedProof = std::function<std::optional<ProvenSubnets>(
    const proto::identity::PublicKey& own, quic::Connection& conn, const std::vector<SubnetSeed>& subnets,
    const std::optional<ProofContext>& context, const proto::json::JsonValue& own_addr, StageLabel& stage,
    std::chrono::steady_clock::time_point deadline)>;

struct SeedProofs {
  SeedProof dialer;
  SeedProof acceptor;
};

}  // namespace qel::net::nethost
