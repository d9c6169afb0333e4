// What a mesh connection's membership proof needs from the host and gives back: the
// node's subnets with their seeds, the catch-up callbacks the daemon supplies, the
// label naming the set-up step a connection has reached, and the two proof runners
// (one per side of the connection).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/quic/quic.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::net::nethost {

using Seed = std::array<std::uint8_t, 20>;

// One subnet the node holds, read afresh from the subnet store for each connection.
struct SubnetSeed {
  std::string name;
  Seed seed{};
  // The seed of the previous epoch, with that epoch (always `epoch - 1`).
  std::optional<std::pair<Seed, std::uint64_t>> prev_seed;
  std::optional<Seed> admin_seed;
  std::uint64_t epoch = 0;
  bool operator==(const SubnetSeed&) const = default;
};

using SeedSource = std::function<std::vector<SubnetSeed>()>;

// The step a connection's set-up has reached; read when a dial fails.
class StageLabel {
 public:
  explicit StageLabel(std::string text = "quic-connect") : text_(std::move(text)) {}
  void set(std::string text) {
    std::lock_guard g(mu_);
    text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard g(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct RosterPayload {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const RosterPayload&) const = default;
};

// The roster and seed catch-up that follows a proof; the daemon fills it.
struct ProofContext {
  std::function<RosterPayload(const std::set<std::string>& subnets, const proto::json::JsonValue& own_addr)>
      roster_offer;
  std::function<void(const RosterPayload&)> roster_merge;
  // 0 live member, 1 tombstoned, 2 no roster row.
  std::function<std::uint8_t(std::string_view subnet, std::string_view peer_hex)> member_verdict;
  std::function<bool(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch)>
      adopt_admin_seed;
  std::function<bool(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch)>
      adopt_rotated_seed;
};

// The subnets the peer proved with the current seed; none when the proof failed.
using ProvenSubnets = std::set<std::string>;

// One side of the proof on a fresh connection: own public key, connection, subnets,
// catch-up context, own address, stage label.
using SeedProof = std::function<std::optional<ProvenSubnets>(
    const proto::identity::PublicKey& own, quic::Connection& conn, const std::vector<SubnetSeed>& subnets,
    const std::optional<ProofContext>& context, const proto::json::JsonValue& own_addr, StageLabel& stage)>;

struct SeedProofs {
  SeedProof dialer;
  SeedProof acceptor;
};

}  // namespace qel::net::nethost
