#include "daemon/mesh/proof_runners.hpp"

#include <utility>

#include "net/seedproof/exchange.hpp"

namespace qel::daemon::mesh {

namespace nh = net::nethost;

std::vector<net::SubnetSeed> proof_seeds(const std::vector<nh::SubnetSeed>& seeds) {
  std::vector<net::SubnetSeed> out;
  out.reserve(seeds.size());
  for (const auto& s : seeds) {
    auto& o = out.emplace_back();
    o.name = s.name;
    o.seed = s.seed;
    o.epoch = s.epoch;
    if (s.prev_seed) o.prev_seed = net::SubnetSeed::Previous{s.prev_seed->first, s.prev_seed->second};
    o.admin_seed = s.admin_seed;
  }
  return out;
}

std::optional<net::ProofContext> proof_context_of(const std::optional<nh::ProofContext>& ctx, AdminRule admin) {
  if (!ctx) return std::nullopt;
  net::ProofContext out;
  out.roster_offer = [f = ctx->roster_offer](const std::set<std::string>& subnets,
                                             const proto::json::JsonValue& own) -> net::RosterPayload {
    if (!f) return {};
    auto p = f(subnets, own);
    return {std::move(p.members), std::move(p.tombstones)};
  };
  out.roster_merge = [f = ctx->roster_merge](const net::RosterPayload& p) {
    if (f) f(nh::RosterPayload{p.members, p.tombstones});
  };
  out.member_verdict = ctx->member_verdict;
  out.adopt_admin_seed = ctx->adopt_admin_seed;
  out.adopt_rotated_seed = ctx->adopt_rotated_seed;
  out.peer_holds_admin = std::move(admin);
  return out;
}

nh::ProofContext host_context(const net::ProofContext& ctx) {
  nh::ProofContext out;
  out.roster_offer = [f = ctx.roster_offer](const std::set<std::string>& subnets,
                                            const proto::json::JsonValue& own) -> nh::RosterPayload {
    if (!f) return {};
    auto p = f(subnets, own);
    return {std::move(p.members), std::move(p.tombstones)};
  };
  out.roster_merge = [f = ctx.roster_merge](const nh::RosterPayload& p) {
    if (f) f(net::RosterPayload{p.members, p.tombstones});
  };
  out.member_verdict = ctx.member_verdict;
  out.adopt_admin_seed = ctx.adopt_admin_seed;
  out.adopt_rotated_seed = ctx.adopt_rotated_seed;
  return out;
}

namespace {

using Runner = net::seedproofx::ProofOutcome (*)(const proto::identity::PublicKey&, net::quic::Connection&,
                                                 const std::vector<net::SubnetSeed>&,
                                                 const std::optional<net::ProofContext>&,
                                                 const proto::json::JsonValue&, net::StageLabel&,
                                                 net::seedproofx::Deadline);

nh::SeedProof side(Runner run, AdminRule admin) {
  return [run, admin = std::move(admin)](const proto::identity::PublicKey& own, net::quic::Connection& conn,
                                         const std::vector<nh::SubnetSeed>& seeds,
                                         const std::optional<nh::ProofContext>& ctx,
                                         const proto::json::JsonValue& own_addr,
                                         nh::StageLabel& stage) -> std::optional<nh::ProvenSubnets> {
    net::StageLabel label(stage.get());
    auto outcome = run(own, conn, proof_seeds(seeds), proof_context_of(ctx, admin), own_addr, label,
                       net::seedproofx::Deadline::max());
    // The host reads its label once the proof has returned (its bound closes the
    // connection, which ends the proof at once).
    stage.set(label.get());
    return outcome;
  };
}

}  // namespace

nh::SeedProofs seed_proofs(AdminRule admin) {
  return {side(&net::seedproofx::run_dialer, admin), side(&net::seedproofx::run_acceptor, admin)};
}

}  // namespace qel::daemon::mesh
