// A host for tests: bound on loopback, no relay, no subnet seeds, and every peer proven
// a member of "mesh" at once.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "net/host/host.hpp"
#include "net/seedproof/exchange.hpp"

namespace qel::net::nethost::testing {

inline NetHostSettings loopback_member_settings() {
  NetHostSettings s(proto::identity::generate_keypair());
  s.mode = {BindMode::Kind::Loopback, 0};
  s.relay = RelayChoice::Disabled;
  s.seed_source = [] { return std::vector<SubnetSeed>{}; };
  auto yes = [](const proto::identity::PublicKey&, quic::Connection&, const std::vector<SubnetSeed>&,
                const std::optional<ProofContext>&, const proto::json::JsonValue&, StageLabel&,
                std::chrono::steady_clock::time_point) -> std::optional<ProvenSubnets> { return ProvenSubnets{"mesh"}; };
  s.proofs = {yes, yes};
  return s;
}

// The membership proof as the daemon runs it, both sides.
inline SeedProofs real_proofs() {
  return {[](auto& own, auto& conn, auto& subnets, auto& ctx, auto& addr, auto& stage, auto deadline) {
            return net::seedproofx::run_dialer(own, conn, subnets, ctx, addr, stage, deadline);
          },
          [](auto& own, auto& conn, auto& subnets, auto& ctx, auto& addr, auto& stage, auto deadline) {
            return net::seedproofx::run_acceptor(own, conn, subnets, ctx, addr, stage, deadline);
          }};
}

// The host started with `s`, or none (a failure of the test).
inline std::shared_ptr<NetHost> started(NetHostSettings s) {
  auto h = start_net_host(std::move(s));
  EXPECT_TRUE(h) << h.error();
  return h ? *h : nullptr;
}

// A peer's address by its key alone.
inline wire::msg::NodeAddress key_only(const std::string& hex) {
  wire::msg::NodeAddress a;
  a.id = wire::msg::parse_node_id(hex).value();
  return a;
}

// A peer's address by its key and the sockets it was bound at (read as a record is, so
// that no half-made variant is copied).
inline wire::msg::NodeAddress at_sockets(const std::string& hex, const std::vector<std::string>& sockets) {
  auto json = nlohmann::ordered_json{{"id", hex}, {"addrs", nlohmann::ordered_json::array()}};
  for (const auto& s : sockets) json["addrs"].push_back({{"Ip", s}});
  return wire::msg::read_node_address(proto::json::JsonValue(json)).value();
}

}  // namespace qel::net::nethost::testing
