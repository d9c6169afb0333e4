// What the membership proof on connect shares with the network host: the node's
// subnets with their seeds, the callbacks of the roster and seed catch-up, and the
// label that names how far a connection's set-up has come.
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
#include <vector>

#include "proto/json.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::net {

using SeedBytes = std::array<std::uint8_t, 20>;

// One subnet of this node, as the subnet store holds it when a connection arrives.
// Its seeds are overwritten with zeros when it is destroyed.
struct SubnetSeed {
  struct Previous {
    SeedBytes seed{};
    std::uint64_t epoch = 0;  // always the current epoch minus one
  };

  std::string name;
  SeedBytes seed{};
  std::optional<Previous> prev_seed;
  std::optional<SeedBytes> admin_seed;
  std::uint64_t epoch = 0;

  ~SubnetSeed();
};

// The node's current subnets, read afresh from the subnet store at every call.
using SeedSource = std::function<std::vector<SubnetSeed>()>;

// Member rows, tombstones and readmissions, as the roster store defines them.
struct RosterPayload {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  std::vector<store::Readmission> readmissions{};
  // The removals the readmissions lifted, as their admitters held them: node, subnet,
  // stamp and the epoch each was made under (store::RosterStore::hear_lifted).
  std::vector<store::Tombstone> lifted{};

  bool operator==(const RosterPayload&) const = default;
};

// The daemon's side of the catch-up after the proof. A snapshot is taken for each
// connection; an empty callback does nothing (and a verdict reads as a live member).
struct ProofContext {
  // Records this node's own rows in `subnets` with `own_addr`, then returns the rows
  // and tombstones held for those subnets.
  std::function<RosterPayload(const std::set<std::string>& subnets, const proto::json::JsonValue& own_addr)>
      roster_offer;
  // `peer_hex` is the proven peer whose rows (and relayed rows) these are.
  std::function<void(std::string_view peer_hex, const RosterPayload& payload)> roster_merge;
  // 0: live member of the subnet, 1: tombstoned there, 2: no row there.
  std::function<std::uint8_t(std::string_view subnet, std::string_view peer_hex)> member_verdict;
  std::function<bool(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch)>
      adopt_admin_seed;
  std::function<bool(std::string_view subnet, std::span<const std::uint8_t> seed, std::uint64_t epoch)>
      adopt_rotated_seed;
  // Whether the peer is known to hold the subnet's admin seed. The proof cannot show
  // it, so an admin seed is handed over only where this says so; empty: to nobody.
  std::function<bool(std::string_view subnet, std::string_view peer_hex)> peer_holds_admin;
};

// The step a mesh connection's set-up has reached, readable from another thread; each
// step taken counts, the same name again too (a proof sends and reads by turns).
class StageLabel {
 public:
  explicit StageLabel(std::string text = {}) : text_(std::move(text)) {}

  void set(std::string_view text) {
    std::lock_guard lock(mu_);
    text_.assign(text);
    ++steps_;
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // One more step at the same name.
  void step() {
    std::lock_guard lock(mu_);
    ++steps_;
  }
  std::uint64_t steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::uint64_t steps_ = 0;
};

}  // namespace qel::net
