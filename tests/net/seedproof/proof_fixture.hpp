// The shared pieces of the seed proof's tests: subnets whose seeds line up across
// epochs, and the daemon's stores kept in memory behind a proof context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "net/seedproof/proof_types.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"

namespace qel::net::seedproofx::fixture {

using Names = std::set<std::string>;

inline SeedBytes seed_of(std::uint8_t b) {
  SeedBytes s{};
  s.fill(b);
  return s;
}

// A subnet whose seed of epoch e is the bytes (base + e), so that two nodes at
// neighbouring epochs share the right seeds.
inline SubnetSeed subnet(std::string name, std::uint8_t base, std::uint64_t epoch, bool with_prev = true,
                  std::optional<std::uint8_t> admin = std::nullopt) {
  SubnetSeed s;
  s.name = std::move(name);
  s.seed = seed_of(static_cast<std::uint8_t>(base + epoch));
  s.epoch = epoch;
  if (with_prev && epoch > 0) {
    s.prev_seed = SubnetSeed::Previous{seed_of(static_cast<std::uint8_t>(base + epoch - 1)), epoch - 1};
  }
  if (admin) s.admin_seed = seed_of(*admin);
  return s;
}

// The daemon's side, in memory: what was offered, merged and adopted.
struct FakeStores {
  RosterPayload roster;
  std::map<std::string, std::uint8_t> verdicts;  // by subnet; a live member otherwise
  bool peer_is_admin = false;
  std::vector<Names> offered_for;
  std::vector<RosterPayload> merged;
  std::vector<std::string> adopted;
  std::function<void()> on_adopt;  // called as a rotated seed is adopted

  ProofContext context() {
    ProofContext c;
    c.roster_offer = [this](const Names& subnets, const proto::json::JsonValue& addr) {
      offered_for.push_back(subnets);
      RosterPayload out;
      for (const auto& m : roster.members) {
        if (subnets.contains(m.subnet)) {
          out.members.push_back(m);
          if (!out.members.back().address) out.members.back().address = addr;
        }
      }
      for (const auto& t : roster.tombstones) {
        if (subnets.contains(t.subnet)) out.tombstones.push_back(t);
      }
      for (const auto& a : roster.readmissions) {
        if (subnets.contains(a.subnet)) out.readmissions.push_back(a);
      }
      return out;
    };
    c.roster_merge = [this](std::string_view, const RosterPayload& p) {
      merged.push_back(p);
      roster.members.insert(roster.members.end(), p.members.begin(), p.members.end());
      roster.tombstones.insert(roster.tombstones.end(), p.tombstones.begin(), p.tombstones.end());
      roster.readmissions.insert(roster.readmissions.end(), p.readmissions.begin(), p.readmissions.end());
    };
    c.member_verdict = [this](std::string_view subnet, std::string_view) {
      auto it = verdicts.find(std::string(subnet));
      return it == verdicts.end() ? std::uint8_t{0} : it->second;
    };
    c.adopt_admin_seed = [this](std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch) {
      adopted.push_back("admin " + std::string(subnet) + " " + crypto::hex::lower(seed) + " " + std::to_string(epoch));
      return true;
    };
    c.adopt_rotated_seed = [this](std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch) {
      adopted.push_back("seed " + std::string(subnet) + " " + crypto::hex::lower(seed) + " " + std::to_string(epoch));
      if (on_adopt) on_adopt();
      return true;
    };
    c.peer_holds_admin = [this](std::string_view, std::string_view) { return peer_is_admin; };
    return c;
  }
};

inline store::RosterEntry row(std::string key, std::string subnet, std::uint64_t lease) {
  std::string label = "label-" + key, machine = "machine-" + key;
  return {std::move(key), std::move(subnet), std::move(label), std::move(machine), std::nullopt, "1700000000", lease};
}

struct Node {
  proto::identity::KeyPair key = proto::identity::generate_keypair();
  std::vector<SubnetSeed> subnets;
  bool with_context = true;
  FakeStores stores;
  StageLabel stage{"quic-connect"};
  std::vector<std::string> stages_seen;

  std::optional<ProofContext> context() { return with_context ? std::optional(stores.context()) : std::nullopt; }
  std::string hex() const { return proto::identity::to_hex(key.public_key()); }
};

// The own address every node of these tests hands to the roster offer.
inline const proto::json::JsonValue kAddr = *proto::json::parse_value(R"({"id":"me","addrs":[]})");

}  // namespace qel::net::seedproofx::fixture
